/*
 * Maps a programmer's one-byte status code to the sentence written on a channel's log line. Codes
 * with a case give a fixed text, and the rest leave the switch for a text built from the hex
 * value, the one place where the channel matters.
 */
#include "StatusText.h"

#include "NumberText.h"

namespace corvex {

QString StatusText(int channel, std::uint8_t status) {
    switch (status) {
    // IsSuccess accepts the same two codes; Tracker beeps by that test and takes its text from
    // here, so both must agree.
    case 0:
    case 6:
        return QStringLiteral("Operation Success!");
    case 7:
        return QStringLiteral("No response!");
    case 16:
        return QStringLiteral("Chip read protected!");
    // Differs from 16 only by the missing exclamation mark.
    case 19:
        return QStringLiteral("Chip read protected");
    case 31:
        return QStringLiteral("Chip has been locked!");
    case 32:
        return QStringLiteral("Data error!");
    case 35:
        return QStringLiteral("Packet checksum error!");
    case 37:
        return QStringLiteral("Unknow command!");
    case 42:
        return QStringLiteral("Data packet error");
    case 44:
        return QStringLiteral("Flash Memory Error!");
    case 49:
        return QStringLiteral("Data verify error!");
    case 52:
        return QStringLiteral("Chip checksum error!");
    case 54:
        return QStringLiteral("Chip type error!");
    case 56:
        return QStringLiteral("Manufacturing Code error!");
    case 64:
        return QStringLiteral("Execute time out!");
    case 96:
        return QStringLiteral("Interfact Error!");
    default:
        break;
    }
    const QString hex = HexDigits(status, 2);
    return channel == 1 ? QStringLiteral("Operation error! Error Code = 0x") + hex
                        : QStringLiteral("Operation error! Error Code =  0x") + hex;
}

} // namespace corvex
