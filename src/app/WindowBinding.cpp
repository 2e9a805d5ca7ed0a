/*
 * Connects window signals to lambdas that call the core, with the window as context object, so Qt
 * drops the connections when it is destroyed.
 */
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
                         // Closing is passed as a callback, so RunWindowCommand decides whether
                         // and when it happens.
                         RunWindowCommand(command, host, commands, [&window] { window.close(); });
                     });
    QObject::connect(&window, &TProgramArmFrm::closing, &window, [&host] { host.FormClose(); });
}

void BindRecordsExport(TProgramArmFrm& window, records::RecordsBinding& records, Prompt& prompt) {
    // The lambda keeps references past this call, so records and prompt must outlive the window's
    // last export request.
    QObject::connect(&window, &TProgramArmFrm::exportRecordsRequested, &window,
                     [&records, &prompt] { records.ExportFromWindow(prompt); });
}

} // namespace corvex
