// Program entry: answers -pwhash, loads the configuration and starts the dashboard.
#include "base/log.h"

int main() {
    palisor::log::print("palisor: entry not built yet");
    return 0;
}
