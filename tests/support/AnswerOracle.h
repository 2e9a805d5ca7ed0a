// What the programmers' answers mean, written from the protocol's description for the tests and
// fuzz targets that judge the host by it: the success codes, the text the host shows for each
// status code, and the lines that announce a success. Nothing here is taken from the production
// code, so that a wrong rule there cannot agree with itself.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>

namespace corvex::test {

// 0 and 6 are the only status codes that mean success.
inline bool RefSuccessCode(std::uint8_t s) {
    return s == 0 || s == 6;
}

// The programmers' status table: the text the host shows for a status code on a channel.
inline QString RefStatusLine(int channel, std::uint8_t s) {
    static const std::map<int, const char*> texts{
        {0, "Operation Success!"},
        {6, "Operation Success!"},
        {7, "No response!"},
        {16, "Chip read protected!"},
        {19, "Chip read protected"},
        {31, "Chip has been locked!"},
        {32, "Data error!"},
        {35, "Packet checksum error!"},
        {37, "Unknow command!"},
        {42, "Data packet error"},
        {44, "Flash Memory Error!"},
        {49, "Data verify error!"},
        {52, "Chip checksum error!"},
        {54, "Chip type error!"},
        {56, "Manufacturing Code error!"},
        {64, "Execute time out!"},
        {96, "Interfact Error!"},
    };
    const auto known = texts.find(s);
    if (known != texts.end())
        return QString::fromUtf8(known->second);
    // The code as two upper-case hex digits; channels 2 to 4 put two blanks before "0x".
    const QString digits = QStringLiteral("%1").arg(s, 2, 16, QLatin1Char('0')).toUpper();
    return QStringLiteral("Operation error! Error Code =%1 0x%2")
        .arg(channel == 1 ? QString() : QStringLiteral(" "), digits);
}

// Every channel line the host writes for a success of some step of an operation.
inline bool RefIsSuccessLine(const QString& line) {
    static const QStringList lines{
        "Download Success!",         "Download EEP Data Success!",
        "Current Chip is blank!",    "Chip has been erased!",
        "Programming Success!",      "EEP Data write success!",
        "Main Data verify success!", "Chip Protected data write success!",
        "Data has bee read out!",    "Read Out EEP Data!",
        "EEP Data verify success!",  "Operation Success!",
    };
    return lines.contains(line) || line.startsWith(QStringLiteral("Read Product ID = "));
}

} // namespace corvex::test
