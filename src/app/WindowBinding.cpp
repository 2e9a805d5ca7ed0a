#include "WindowBinding.h"

#include "Commands.h"
#include "MainWindow.h"
#include "ProgrammerHost.h"
#include "RecordsBinding.h"
#include "WindowCommands.h"

namespace corvex {

void BindWindowToCore(TProgramArmFrm& window, ProgrammerHost& host, Commands& commands) {
    QObject::connect(&window, &TProgramArmFrm::commandRequested, &window,
                     [&window, &host, &commands](WindowCommand command) {
                         RunWindowCommand(command, host, commands, [&window] { window.close(); });
                     });
    // Channels at work are not left behind without the operator's word.
    window.setCloseGuard([&host] { return host.ConfirmClose(); });
    QObject::connect(&window, &TProgramArmFrm::closing, &window, [&host] { host.FormClose(); });
    // The window only shows what the core's watch of the disk says.
    auto showDisk = [&window, &host] { window.setDiskWarning(host.disk().warningText()); };
    QObject::connect(&host.disk(), &DiskWatch::changed, &window, showDisk);
    showDisk();
}

void BindRecordsExport(TProgramArmFrm& window, records::RecordsBinding& records, Prompt& prompt) {
    // The lambda keeps references past this call, so records and prompt must outlive the window's
    // last export request.
    QObject::connect(&window, &TProgramArmFrm::exportRecordsRequested, &window,
                     [&records, &prompt] { records.ExportFromWindow(prompt); });
}

} // namespace corvex
