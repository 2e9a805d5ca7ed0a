/*
 * Decides whether a command may start, or an image may change, while channels are still working
 * with the main or EEP image. CommandStarted records what each channel was started with, and UseOf
 * combines that record with the channel's Busy flag to tell how it uses an image. InUse gathers
 * this over the channels into a sentence, which ChangeRefusal returns as it is and CommandRefusal
 * puts behind the command's name. An empty result means nothing stands in the way. A busy channel
 * without a record counts as using nothing, so each start has to be recorded.
 */
#include "ImageGuard.h"

#include <QStringList>

namespace corvex {

namespace {

QString ImageName(ImageKind image) {
    return image == ImageKind::Main ? QStringLiteral("main") : QStringLiteral("EEP");
}

// "channel 2", "channels 2 and 3", "channels 1, 2 and 4".
QString ChannelsText(const QList<int>& channels) {
    // The list must not be empty, since takeLast needs an element; InUse asks only for lists that
    // hold a channel.
    QStringList numbers;
    for (int n : channels)
        numbers << QString::number(n);
    if (numbers.size() == 1)
        return QStringLiteral("channel ") + numbers.front();
    const QString last = numbers.takeLast();
    return QStringLiteral("channels %1 and %2").arg(numbers.join(QStringLiteral(", ")), last);
}

// The operator's name of a command that works with an image, for its refusal line.
QString CommandCaption(OperatorCommand command) {
    switch (command) {
    case OperatorCommand::Download:
        return QStringLiteral("Download");
    case OperatorCommand::Auto:
        return QStringLiteral("Auto");
    case OperatorCommand::Prog:
        return QStringLiteral("Prog");
    case OperatorCommand::Verify:
        return QStringLiteral("Verify");
    case OperatorCommand::EepWrite:
        return QStringLiteral("Write EEP Data");
    case OperatorCommand::EepVerify:
        return QStringLiteral("Verify EEP Data");
    case OperatorCommand::Read:
        return QStringLiteral("Read");
    case OperatorCommand::ReadEep:
        return QStringLiteral("Read EEP Data");
    default:
        return OperatorCommandName(command);
    }
}

} // namespace

// Channels count from 1 and the array from 0, so channel must be at least 1. A new start replaces
// the channel's earlier record, and the EEP setting is kept as it was at this moment.
void ImageGuard::CommandStarted(int channel, OperatorCommand command) {
    m_started[static_cast<std::size_t>(channel - 1)] = Started{command, m_state.Setup.EepEnabled};
}

ImageGuard::Use ImageGuard::UseOf(int channel, ImageKind image) const {
    const std::optional<Started>& started = m_started[static_cast<std::size_t>(channel - 1)];
    // Records are not cleared when an operation ends; Busy is what makes an old one stop counting.
    if (!m_state.channel(channel).Busy || !started)
        return Use::None;
    const bool main = image == ImageKind::Main;
    // The steps read "Program EEP Data" as they go, and a later command's capture may have
    // changed it since this one started: either value may bring the EEP in.
    const bool eep = !main && (started->eep || m_state.Setup.EepEnabled);
    switch (started->command) {
    case OperatorCommand::Download:
    case OperatorCommand::Auto:
        // The condition groups as (main || eep): the main image is always in use here, the EEP
        // only when it is part of the operation.
        return main || eep ? Use::SendsOrVerifies : Use::None;
    case OperatorCommand::Prog:
        // Prog goes on to the EEP on channel 1 only.
        return main || (eep && channel == 1) ? Use::SendsOrVerifies : Use::None;
    case OperatorCommand::Verify:
        return main ? Use::SendsOrVerifies : Use::None;
    // The EEP commands use the EEP image whether or not "Program EEP Data" is ticked.
    case OperatorCommand::EepWrite:
    case OperatorCommand::EepVerify:
        return main ? Use::None : Use::SendsOrVerifies;
    case OperatorCommand::Read:
        return main ? Use::ReadsBack : Use::None;
    case OperatorCommand::ReadEep:
        return main ? Use::None : Use::ReadsBack;
    default:
        return Use::None;
    }
}

// With readBacksOnly, channels that merely send or verify are no obstacle, because several can
// share an unchanging image; a read-back rewrites it and still counts.
std::optional<QString> ImageGuard::InUse(ImageKind image, bool readBacksOnly) const {
    QList<int> senders;
    QList<int> readers;
    for (int n = 1; n <= ChannelCount; ++n) {
        const Use use = UseOf(n, image);
        // With readBacksOnly a sender fails this test and the next one too, so it lands in neither
        // list.
        if (use == Use::SendsOrVerifies && !readBacksOnly)
            senders << n;
        else if (use == Use::ReadsBack)
            readers << n;
    }
    if (senders.isEmpty() && readers.isEmpty())
        return std::nullopt;
    QStringList users;
    if (!senders.isEmpty())
        users << ChannelsText(senders) + QStringLiteral(" (sending or verifying it)");
    if (!readers.isEmpty())
        users << ChannelsText(readers) + QStringLiteral(" (reading a chip back into it)");
    // A channel is in at most one list, so the two sizes add up to the number of channels
    // involved.
    const bool one = senders.size() + readers.size() == 1;
    // With only channel 2 sending: "the main image is in use by channel 2 (sending or verifying
    // it) until its operation ends".
    return QStringLiteral("the %1 image is in use by %2 until %3")
        .arg(ImageName(image), users.join(QStringLiteral(" and ")),
             one ? QStringLiteral("its operation ends") : QStringLiteral("their operations end"));
}

// Any use blocks a change, since a sender would otherwise continue with different data than it
// began with.
std::optional<QString> ImageGuard::ChangeRefusal(ImageKind image) const {
    return InUse(image, false);
}

std::optional<QString> ImageGuard::CommandRefusal(OperatorCommand command,
                                                  const Intent& intent) const {
    std::optional<QString> reason;
    switch (command) {
    // A read overwrites the image, so it has to wait for senders as well as for another read-back.
    case OperatorCommand::Read:
        reason = InUse(ImageKind::Main, false);
        break;
    case OperatorCommand::ReadEep:
        reason = InUse(ImageKind::Eep, false);
        break;
    case OperatorCommand::Download:
        reason = InUse(ImageKind::Main, true);
        // The EEP is looked at only when the main image is free, so a refusal names one image at a
        // time.
        if (!reason && intent.eep)
            reason = InUse(ImageKind::Eep, true);
        break;
    case OperatorCommand::Auto:
    case OperatorCommand::Prog:
        reason = InUse(ImageKind::Main, true);
        // Prog writes the EEP on channel 1 only, and channel 1 is the one a read-back runs on:
        // while it reads the EEP back, Prog does not start there.
        if (!reason && intent.eep && command == OperatorCommand::Auto)
            reason = InUse(ImageKind::Eep, true);
        // Other channels may send the image alongside, but not while the patch changes it.
        if (!reason && intent.sharedSerialPatch) {
            // This asks again with senders included: a channel that is only sending passed the
            // check above but must still hold back the patch.
            if (const std::optional<QString> inUse = InUse(ImageKind::Main, false))
                reason = QStringLiteral("its on-line S/N patch would change the main image, and ") +
                         *inUse;
        }
        break;
    case OperatorCommand::Verify:
        reason = InUse(ImageKind::Main, true);
        break;
    case OperatorCommand::EepWrite:
    case OperatorCommand::EepVerify:
        reason = InUse(ImageKind::Eep, true);
        break;
    default:
        break;
    }
    if (!reason)
        return std::nullopt;
    // For example: "Verify refused: the main image is in use by channel 1 (reading a chip back
    // into it) until its operation ends."
    return QStringLiteral("%1 refused: %2.").arg(CommandCaption(command), *reason);
}

} // namespace corvex
