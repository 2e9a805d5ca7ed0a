// The main window bound to the host core, as the program binds it: every command the window
// emits runs on the core, and closing the window (Exit, the close box, the system menu) asks
// first while channels are at work, then runs the core's shutdown, which ends what still runs,
// closes the ports and writes the message log file; the status bar and the "Production" page
// show the core's warning about the disk. Kept apart from main() so that the tests bind a real
// window in the same way.
#pragma once

namespace corvex {

class Commands;
class ProgrammerHost;
class Prompt;
class TProgramArmFrm;

namespace records {
class RecordsBinding;
}

void BindWindowToCore(TProgramArmFrm& window, ProgrammerHost& host, Commands& commands);

// File > Export Records: the records export, asking the operator for the file with prompt.
void BindRecordsExport(TProgramArmFrm& window, records::RecordsBinding& records, Prompt& prompt);

} // namespace corvex
