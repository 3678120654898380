// The publisher's side of signed databases: key pairs, signing and
// checking (vpsc keygen, sign and verify).
#pragma once

namespace vpsc {
// True for the command words this part handles.
bool IsSignCommand(const char* cmd);
// Runs "vpsc keygen|sign|verify ..." (argv as main got it); the exit code.
int SignCommand(int argc, char** argv);
}  // namespace vpsc
