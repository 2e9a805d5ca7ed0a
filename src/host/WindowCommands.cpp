/*
 * Routes each window command to the one routine that carries it out. Image and job commands go to
 * controllers owned by the host, chip operations to the Commands object, and the device search to
 * the host's discovery. The routing keeps no state of its own and reports no result; the only
 * condition it checks itself is the job lock, before the commands that load data.
 */
#include "WindowCommands.h"

#include "Commands.h"
#include "ProgrammerHost.h"

namespace corvex {

void RunWindowCommand(WindowCommand command, ProgrammerHost& host, Commands& commands,
                      const std::function<void()>& closeWindow) {
    ImageController& images = host.imageController();
    JobSession& jobs = host.jobs();
    // There is no default case, so a compiler that checks switches over enums can point out a
    // command added without a route.
    switch (command) {
    case WindowCommand::Load:
        // RefuseWhileLocked is asked first, and when it returns true the load is dropped before
        // the image controller hears of it. LoadMore and LoadEep follow the same rule; a new
        // command that replaces image data needs it too.
        if (!jobs.RefuseWhileLocked())
            images.FileOpenBtnClick();
        break;
    case WindowCommand::LoadMore:
        if (!jobs.RefuseWhileLocked())
            images.SpdBtnLD2Click();
        break;
    // Saving goes ahead without the lock question, as does SaveEep.
    case WindowCommand::SaveFile:
        images.FileSaveBtnClick();
        break;
    case WindowCommand::LoadEep:
        if (!jobs.RefuseWhileLocked())
            images.LoadEepData1Click();
        break;
    case WindowCommand::SaveEep:
        images.SaveEepData1Click();
        break;
    // This is the only command that uses closeWindow; for the others it is ignored.
    case WindowCommand::Exit:
        host.SpdBtnExitClick(closeWindow);
        break;
    case WindowCommand::Download:
        commands.SpdBtnDownLoadClick();
        break;
    case WindowCommand::Read:
        commands.SpeedButtonRDClick();
        break;
    case WindowCommand::StandAlone:
        commands.SpdBtnEncyPrgClick();
        break;
    case WindowCommand::Auto:
        commands.AutoSpdBtnClick();
        break;
    case WindowCommand::Blank:
        commands.SpdBtnBlankClick();
        break;
    case WindowCommand::Erase:
        commands.SpdBtnEraseClick();
        break;
    case WindowCommand::Prog:
        commands.SpdBtnProgClick();
        break;
    case WindowCommand::Verify:
        commands.SpdBtnVerifyClick();
        break;
    case WindowCommand::ProtectChip:
        commands.ProtectChip1Click();
        break;
    case WindowCommand::ReadInfo:
        commands.ReadChipInfoMemory1Click();
        break;
    case WindowCommand::ReadEep:
        commands.ReadChipEepData1Click();
        break;
    case WindowCommand::WriteEep:
        commands.WriteChipEepData1Click();
        break;
    case WindowCommand::VerifyEep:
        commands.VerifyChipEEPData1Click();
        break;
    // Fresh and FindDevice are the two steps of the start-up search, run here one at a time.
    case WindowCommand::Fresh:
        host.discovery().BitBtnFreshClick();
        break;
    case WindowCommand::FindDevice:
        host.discovery().BitBtnFindCOMClick();
        break;
    case WindowCommand::OpenJob:
        jobs.OpenJobClick();
        break;
    case WindowCommand::SaveJob:
        jobs.SaveJobClick();
        break;
    case WindowCommand::SaveJobLocked:
        jobs.SaveJobLockedClick();
        break;
    case WindowCommand::UnlockJob:
        jobs.UnlockClick();
        break;
    case WindowCommand::CloseJob:
        jobs.CloseJobClick();
        break;
    }
}

} // namespace corvex
