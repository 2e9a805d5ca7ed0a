// The commands the window's buttons, menu items and shortcuts stand for, and the one place that
// maps each to the core routine that runs it. The window only emits the command; this mapping is
// shared by the program and its tests, so a command that reaches the wrong operation shows.
#pragma once

#include <functional>

namespace corvex {

class Commands;
class ProgrammerHost;

enum class WindowCommand {
    Load,
    LoadMore,
    SaveFile,
    LoadEep,
    SaveEep,
    Exit,
    Download,
    Read,
    StandAlone,
    Auto,
    Blank,
    Erase,
    Prog,
    Verify,
    ProtectChip,
    ReadInfo,
    ReadEep,
    WriteEep,
    VerifyEep,
    Fresh,
    FindDevice,
    OpenJob,
    SaveJob,
    SaveJobLocked,
    UnlockJob,
    CloseJob,
};

// Runs a window command on the core. Exit closes the ports and then calls closeWindow.
void RunWindowCommand(WindowCommand command, ProgrammerHost& host, Commands& commands,
                      const std::function<void()>& closeWindow);

} // namespace corvex
