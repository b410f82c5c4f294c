#!/bin/sh
# The custom bouncer's bin_path in the tests: crowdsec-custom-bouncer runs it once per decision as
#   add|del VALUE SECONDS REASON JSON
# and this appends the call to $BOUNCER_CALLS as one line, the arguments separated by tabs.
printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" >>"$BOUNCER_CALLS"
