// Whether standard error is the systemd journal. systemd connects a service's output to the
// journal through a stream socket and names it in JOURNAL_STREAM ("DEVICE:INODE", both decimal);
// the variable alone is not enough, because it is inherited by children whose standard error
// goes elsewhere (a shell started from the service, a redirected test), so the stream must also
// be the very file that standard error is.
#pragma once

#include <cstdint>
#include <string_view>

namespace palisor::log {

// True when `journalStream`, a JOURNAL_STREAM value, names exactly the file of `device` and
// `inode`; false for anything malformed.
bool matchesJournalStream(std::string_view journalStream, uint64_t device, uint64_t inode);

// True when JOURNAL_STREAM names the file open as standard error. Asked afresh at each call.
bool StderrIsJournal();

}  // namespace palisor::log
