// How the fields of a record are written as text, the same in the local file, in the export
// and in log lines: UTC times with milliseconds, serial numbers and checksums in upper-case
// hexadecimal, the mode and result words.
#pragma once

#include "ChipEvent.h"

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <string>

namespace corvex::records {

// "2024-05-01T12:34:56.789Z".
QString TimeText(const QDateTime& time);
// TimeText's text appended to out, without a text of Qt's in between for the years 1 to 9999
// (the station service writes thousands of times a second).
void AppendTimeText(std::string& out, const QDateTime& time);
// The inverse of TimeText (an invalid time for a text that is not one).
QDateTime ParseTimeText(const QString& text);
// "0x0000ABCD" for a number that fits 32 bits, "0x00000001FFFFFFFF" for a longer one: one text
// per number, whatever length it was programmed with, so that repeats are found.
QString SerialText(std::uint64_t serial);
// "0x1A2B".
QString HexWord(std::uint16_t value);
// "0x34".
QString HexByte(std::uint8_t value);
// "on-line" or "stand-alone".
QString ModeText(ChipMode mode);
// "OK" or "NG".
QString ResultText(bool ok);
// "completed" or "aborted".
QString EndStateText(EndState state);

} // namespace corvex::records
