// How a station gets its serial numbers, as the operator or the site sets it up: not allocated
// (the numbers in "S/N Initial", as the window shows them), from a counter the station keeps in
// its records file, or from blocks of a pool that the line's PostgreSQL database keeps for all
// its stations. Read from the settings file's [Serials] and [SerialPools] sections; --serials
// and --serial-pool on the command line take precedence. Every reader goes through LoadConfig,
// so that whatever else may fix these values later has one place to do it.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace corvex::serials {

enum class Mode { Off, Station, Line };

// "off", "station", "line".
QString ModeName(Mode mode);
std::optional<Mode> ModeFromName(const QString& name);

// The numbers of a pool: first, first + gain, ... up to last.
struct PoolRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    friend bool operator==(const PoolRange&, const PoolRange&) = default;
};

// The largest number a pool may hold: the records file and the line database keep numbers as
// signed 64-bit integers, and the number after a pool's last (a gain further) must fit as well.
inline constexpr std::uint64_t MaxPoolNumber = 0x7FFF'FFFF'FFFF'0000ull;
// The largest number of a four-byte serial number.
inline constexpr std::uint64_t MaxFourByteNumber = 0xFFFF'FFFFull;

struct Config {
    Mode mode = Mode::Off;
    QString pool;
    // Numbers a station of a line reserves at a time for on-line programming.
    int blockSize = DefaultBlockSize;
    // The pools this station knows the numbers of ([SerialPools] NAME=FIRST-LAST): a station
    // pool is set up from them when first used, a line pool created on the line if it is not
    // there yet.
    QMap<QString, PoolRange> ranges;

    static constexpr int DefaultBlockSize = 100;
    static constexpr int MaxBlockSize = 1'000'000;
};

// "FIRST-LAST", each decimal or hexadecimal after 0x (or $, x), FIRST not above LAST, LAST not
// above MaxPoolNumber. nullopt and the reason for a text that is not one.
std::optional<PoolRange> ParseRange(const QString& text, QString* error);
// "0x00001000-0x00001FFF".
QString RangeText(const PoolRange& range);
// Whether a name can name a pool: 1 to 64 printable characters. nullopt when it can, else why.
std::optional<QString> PoolNameProblem(const QString& name);

struct LoadResult {
    std::optional<Config> config;
    QString error;
    QStringList notes;
};
// The values a station policy fixes: neither the settings file nor the command line changes
// them.
struct Fixed {
    std::optional<QString> allocation;
    std::optional<QString> pool;
    // The policy file, as messages name it.
    QString by;
    bool any() const { return allocation || pool; }
};
// The configuration from the settings file and the command-line values (empty when not given),
// both giving way to what fixed holds (a settings value it replaces gets a note, an option that
// would change it is an error). Returns nullopt and the message for a value that cannot be used.
LoadResult LoadConfig(const QString& modeOption, const QString& poolOption,
                      const Fixed& fixed = {});

} // namespace corvex::serials
