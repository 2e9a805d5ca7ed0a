#include "ImageController.h"

#include "NumberText.h"
#include "TimeFormat.h"

#include <QFile>
#include <algorithm>
#include <array>

namespace corvex {

namespace {

constexpr int DotLineLength = 43;
// The serial number goes three bytes past its address.
constexpr std::uint32_t SnPatchSkip = 3;
constexpr std::uint32_t LineAlignMask = ~std::uint32_t{0xF};
const QString LoadEepActionName = QStringLiteral("Load EEP Data");

QString DotLine() {
    return QString(DotLineLength, u'.');
}

// Position of the last folder separator of either platform, or of a drive colon.
qsizetype LastSeparator(const QString& path) {
    // lastIndexOf gives -1 for a character that is absent, so a bare file name yields -1 and
    // mid(LastSeparator(path) + 1) then returns the whole name.
    return std::max({path.lastIndexOf(u'\\'), path.lastIndexOf(u':'), path.lastIndexOf(u'/')});
}

QString FileName(const QString& path) {
    return path.mid(LastSeparator(path) + 1);
}

// How far into a file its first record is looked for.
constexpr qint64 TextLookAhead = 256;

// The runs of bytes other than 0xFF: what a job's image holds, as a job keeps only those.
std::vector<AddressRange> DataRuns(std::span<const std::uint8_t> image) {
    std::vector<AddressRange> runs;
    std::size_t at = 0;
    while (at < image.size()) {
        const auto start =
            std::find_if(image.begin() + static_cast<std::ptrdiff_t>(at), image.end(),
                         [](std::uint8_t b) { return b != Unprogrammed; });
        if (start == image.end())
            break;
        const auto end = std::find(start, image.end(), Unprogrammed);
        runs.push_back({static_cast<std::uint32_t>(start - image.begin()),
                        static_cast<std::uint32_t>(end - image.begin() - 1)});
        at = static_cast<std::size_t>(end - image.begin());
    }
    return runs;
}

// Adds the ranges of a later load to those of the earlier ones, keeping them ascending and apart.
void MergeRanges(std::vector<AddressRange>& into, const std::vector<AddressRange>& added) {
    into.insert(into.end(), added.begin(), added.end());
    std::sort(into.begin(), into.end(),
              [](const AddressRange& a, const AddressRange& b) { return a.first < b.first; });
    std::vector<AddressRange> merged;
    for (const AddressRange& r : into) {
        if (!merged.empty() && std::uint64_t{merged.back().last} + 1 >= r.first)
            merged.back().last = std::max(merged.back().last, r.last);
        else
            merged.push_back(r);
    }
    into = std::move(merged);
}

// Works on its own copy of the text and changes only a to z, so other letters stay as they are and
// the length never changes.
QString AsciiUpper(QString text) {
    for (QChar& c : text) {
        if (c >= u'a' && c <= u'z')
            c = QChar(c.unicode() - (u'a' - u'A'));
    }
    return text;
}

QString NegativeOffsetMessage(const QString& text) {
    return QStringLiteral("The BIN offset '%1' is below zero.").arg(text.trimmed());
}

// The value that brings a 16-bit sum back to zero: 0x1234 gives 0xEDCC. For 0 the subtraction
// yields 0x10000, which the cast cuts to 0.
std::uint16_t TwosComplement(std::uint16_t value) {
    return static_cast<std::uint16_t>(0x10000 - value);
}

// The extensions that choose a reader; any other extension is read as raw binary, of which
// ".BIN" is the one the dialogs name.
const struct {
    // Written in upper case with the dot, because ReaderFor compares it exactly with the result of
    // FileExtension.
    const char* extension;
    ImageController::ObjectFormat format;
} ReaderExtensions[] = {
    {".HEX", ImageController::ObjectFormat::IntelHex},
    {".H16", ImageController::ObjectFormat::IntelHex},
    {".MOT", ImageController::ObjectFormat::SRecord},
    {".S19", ImageController::ObjectFormat::SRecord},
    {".BIN", ImageController::ObjectFormat::Binary},
};

QString FormatName(ImageController::ObjectFormat format) {
    return format == ImageController::ObjectFormat::IntelHex
               ? QStringLiteral("an Intel HEX file")
               : QStringLiteral("a Motorola S-record file");
}

// "*.hex;*.h16;...": every file a reader takes by its extension (the dialog matches regardless
// of case).
QString ObjectFilePatterns() {
    // Built from the reader table, so an extension added there also appears in the "Object files"
    // filter.
    QStringList patterns;
    for (const auto& r : ReaderExtensions)
        patterns << u'*' + QString::fromLatin1(r.extension).toLower();
    return patterns.join(u';');
}

} // namespace

// OpenFilterIndex is 5, the zero-based place of the last entry; adding or moving entries means
// changing that constant too.
QList<FileFilter> ImageController::OpenFilters() {
    return {
        {QStringLiteral("All Files (*.*)"), QStringLiteral("*.*")},
        {QStringLiteral("All Binary Files (*.Bin)"), QStringLiteral("*.Bin")},
        {QStringLiteral("All Intel Hex Files (*.Hex,*.H16)"), QStringLiteral("*.Hex;*.H16")},
        {QStringLiteral("All Motorola Hex Files(*.S19,*.Sxx)"), QStringLiteral("*.S19;*.Sx")},
        {QStringLiteral("All Hex/Binary Files (*.Hex,*.S1*,*.Bin)"),
         QStringLiteral("*.Hex;*.S1*;*.Bin")},
        // The filters above hide .H16 and .MOT files unless "All Files" is chosen; this one,
        // selected at first, shows every file the readers take.
        {QStringLiteral("Object files"), ObjectFilePatterns()},
    };
}

QString ImageController::OpenDefaultSuffix() {
    return QStringLiteral("*.Hex;*.S1*;*.Bin");
}

QList<FileFilter> ImageController::SaveFilters() {
    return {{QStringLiteral("All Binary Files(*.BIN)"), QStringLiteral("*.BIN")}};
}

QString ImageController::SaveDefaultSuffix() {
    return QStringLiteral("*.bin");
}

QString ImageController::FileExtension(const QString& path) {
    const qsizetype dot = path.lastIndexOf(u'.');
    // A dot before the last separator belongs to a folder: in "C:\v1.2\image" the dot is at 5 and
    // the separator at 7, so the file has no extension.
    if (dot < 0 || dot < LastSeparator(path))
        return QString();
    return AsciiUpper(path.mid(dot));
}

ImageController::ObjectFormat ImageController::ReaderFor(const QString& path) {
    const QString extension = FileExtension(path);
    for (const auto& r : ReaderExtensions) {
        if (extension == QLatin1String(r.extension))
            return r.format;
    }
    // Unknown and missing extensions end here, which means such a file also goes through the
    // offset handling in BinaryLoadAddress.
    return ObjectFormat::Binary;
}

// Everything handed in is kept by reference and must outlive the controller. The two models are
// bound to the vector objects Main and Eep themselves, so the contents may be swapped but the
// vectors must stay where they are.
ImageController::ImageController(Images& images, SetupValues& setup, MessageLog& log,
                                 Prompt& prompt, Display& display, SettingsPanel& settings,
                                 QObject* parent)
    : QObject(parent), m_images(images), m_setup(setup), m_log(log), m_prompt(prompt),
      m_display(display), m_settings(settings), m_mainView(images.Main), m_eepView(images.Eep) {
    m_mainView.setObjectName(QStringLiteral("HexViewerModel"));
    m_eepView.setObjectName(QStringLiteral("EEPViewModel"));
}

// Touches the images and offsets only; views, checksums and status panels keep what they show
// until something reports an image.
void ImageController::InitialiseImages() {
    InitialDataBuffer16M(m_images.main(), StartupFillExtent, Unprogrammed);
    std::fill(m_images.Eep.begin(), m_images.Eep.end(), Unprogrammed);
    m_images.ImageLoaded = false;
    m_images.LoadOffset = 0;
    m_binaryOffset.reset();
}

bool ImageController::MayChange(ImageKind image, const QString& action) {
    const std::optional<QString> refusal = m_changeCheck ? m_changeCheck(image) : std::nullopt;
    if (!refusal)
        return true;
    m_log.InfoMsg(QStringLiteral("%1 refused: %2.").arg(action, *refusal));
    return false;
}

// ---- Loading ----------------------------------------------------------------------------------

QString ImageController::LoadActionName(LoadMode mode) {
    return mode == LoadMode::Load ? QStringLiteral("Load") : QStringLiteral("Load More");
}

// The dialogs ask only for a change that may go ahead now.
void ImageController::FileOpenBtnClick() {
    if (!MayChange(ImageKind::Main, LoadActionName(LoadMode::Load)))
        return;
    const std::optional<QString> path =
        m_prompt.OpenFile(OpenFilters(), OpenFilterIndex, OpenDefaultSuffix());
    if (path)
        LoadObjectFile(*path, LoadMode::Load);
}

void ImageController::SpdBtnLD2Click() {
    if (!MayChange(ImageKind::Main, LoadActionName(LoadMode::LoadMore)))
        return;
    const std::optional<QString> path =
        m_prompt.OpenFile(OpenFilters(), OpenFilterIndex, OpenDefaultSuffix());
    if (path)
        LoadObjectFile(*path, LoadMode::LoadMore);
}

bool ImageController::LoadObjectFile(const QString& path, LoadMode mode) {
    // A default OffsetSource has askDialog set, so a binary file brings up the offset dialog.
    return Load(path, mode, OffsetSource{});
}

bool ImageController::LoadFile(const QString& path, LoadMode mode, const QString& binOffsetText) {
    // With askDialog false the text decides: blank text means the chip start address, and a bad
    // one ends the load.
    return Load(path, mode, OffsetSource{false, binOffsetText});
}

// Leaves the offset as entered in LoadOffset but returns it rounded down to a 16-byte line: an
// entry of 0x8005 is remembered as 0x8005 while the file is placed at 0x8000. nullopt comes back
// only on the path without a dialog.
std::optional<std::uint32_t> ImageController::BinaryLoadAddress(const OffsetSource& offset) {
    // The dialog opens on the chip start address and keeps it unless OK brings a valid number.
    m_images.LoadOffset = m_setup.ChipStartAddress;
    if (offset.askDialog) {
        const std::optional<QString> text = m_prompt.OffsetText(Hex8Text(m_images.LoadOffset));
        if (text) {
            // A number that cannot be read gives an error message, yet the load goes on with the
            // chip start address set above.
            if (const std::optional<std::int64_t> value = StrToInt(*text))
                m_images.LoadOffset = Low32(*value);
            else
                m_prompt.Error(InvalidIntegerMessage(*text));
        }
    } else if (!offset.text.trimmed().isEmpty()) {
        // Without a dialog nobody could correct a wrong offset, so it ends the load.
        const std::optional<std::int64_t> value = StrToInt(offset.text);
        // A negative offset would wrap round to the top of the 32-bit range.
        const QString refusal = !value       ? InvalidIntegerMessage(offset.text)
                                : *value < 0 ? NegativeOffsetMessage(offset.text)
                                             : QString();
        // The refusal text is filled for a missing as well as a negative value, so past this block
        // value is known to hold a number.
        if (!refusal.isEmpty()) {
            m_log.InfoMsg(QStringLiteral("Object file not loaded: ") + refusal);
            m_prompt.Error(refusal);
            return std::nullopt;
        }
        m_images.LoadOffset = Low32(*value);
    }
    return m_images.LoadOffset & LineAlignMask;
}

bool ImageController::Load(const QString& path, LoadMode mode, const OffsetSource& offset) {
    if (!MayChange(ImageKind::Main, LoadActionName(mode)))
        return false;
    m_log.InfoMsg(QStringLiteral("Load object file of \"%1\".").arg(path));
    m_loadWarnings.clear();
    const ObjectFormat format = ReaderFor(path);
    std::uint32_t loadAddress = 0;
    if (format == ObjectFormat::Binary) {
        const std::optional<std::uint32_t> address = BinaryLoadAddress(offset);
        if (!address)
            return false;
        loadAddress = *address;
    }

    if (mode == LoadMode::Load) {
        m_scratch.resize(MainImageSize);
        InitialDataBuffer16M(m_scratch, LoadFillExtent, Unprogrammed);
    } else {
        m_scratch.assign(m_images.Main.begin(), m_images.Main.end());
    }
    ImageFileResult result;
    switch (format) {
    case ObjectFormat::IntelHex:
        result = ExeOpenFile_HEX_RoutAndRT(path, m_scratch);
        break;
    case ObjectFormat::SRecord:
        result = ExeOpenFile_S19_RoutAndRT(path, m_scratch);
        break;
    case ObjectFormat::Binary:
        result = DoOpenFile_BIN_Routine(path, m_scratch, loadAddress);
        break;
    }
    if (!result.ok()) {
        ReportLoadFailure(path, result);
        return false;
    }
    m_loadWarnings = MainLoadWarnings(path, format, mode, result);
    if (!WarningsAllowLoad(QStringLiteral("Object file not loaded"),
                           QStringLiteral("The main image is unchanged.")))
        return false;

    if (mode == LoadMode::Load) {
        m_display.setProductName(FileName(path));
        m_display.setStatusPanel(PathPanel, path);
        m_binaryOffset.reset();
        m_loadedRanges = result.ranges;
    } else {
        MergeRanges(m_loadedRanges, result.ranges);
    }
    if (format == ObjectFormat::Binary)
        m_binaryOffset = m_images.LoadOffset;
    TakeOverMain(m_scratch, result.startAddress, result.endAddress);
    LogWarnings();
    emit loaded();
    return true;
}

void ImageController::TakeOverMain(std::vector<std::uint8_t>& image, std::uint32_t first,
                                   std::uint32_t last) {
    // Taking the new image over is a swap: the previous image stays in the other buffer until
    // the next load, and nobody holding the Main vector sees it move.
    m_images.Main.swap(image);
    m_images.ImageLoaded = true;
    m_log.InfoMsg(QStringLiteral("File Start Address = 0x%1.").arg(HexDigits(first, 6)));
    m_log.InfoMsg(QStringLiteral("File End Address   = 0x%1.").arg(HexDigits(last, 6)));
    ReportMainImage();
    if (m_eepTabShown)
        ShowEepImage();
}

void ImageController::LoadPreparedImage(const QString& label, std::vector<std::uint8_t>& image,
                                        std::uint32_t first, std::uint32_t last,
                                        const QString& productName) {
    m_log.InfoMsg(QStringLiteral("Load object file of \"%1\".").arg(label));
    m_loadWarnings.clear();
    if (const std::optional<QString> outside = DataOutsideChip(first, last))
        m_loadWarnings << *outside;
    m_display.setProductName(productName);
    m_display.setStatusPanel(PathPanel, label);
    TakeOverMain(image, first, last);
    m_loadedRanges = DataRuns(m_images.main());
    LogWarnings();
}

// Bytes beyond the EEP image are dropped, and whatever a shorter input does not cover is set to
// Unprogrammed, so nothing of the previous contents remains. The loaded signal is not emitted.
void ImageController::LoadPreparedEep(const QString& label, std::span<const std::uint8_t> eep) {
    LogEepLoad(label);
    const std::size_t count = std::min(eep.size(), m_images.Eep.size());
    std::copy_n(eep.begin(), count, m_images.Eep.begin());
    std::fill(m_images.Eep.begin() + static_cast<std::ptrdiff_t>(count), m_images.Eep.end(),
              Unprogrammed);
    ShowEepImage();
}

// Passing nullopt removes the remembered offset but leaves LoadOffset at its last value.
void ImageController::setBinaryOffset(std::optional<std::uint32_t> offset) {
    m_binaryOffset = offset;
    if (offset)
        m_images.LoadOffset = *offset;
}

std::optional<ImageController::ObjectFormat> ImageController::TextFormatOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return TextFormatOf(file.read(TextLookAhead));
}

std::optional<ImageController::ObjectFormat> ImageController::TextFormatOf(const QByteArray& head) {
    qsizetype at = 0;
    while (at < head.size() &&
           (head[at] == ' ' || head[at] == '\t' || head[at] == '\r' || head[at] == '\n'))
        ++at;
    if (at + 1 >= head.size())
        return std::nullopt;
    const char first = head[at];
    const char second = head[at + 1];
    const bool hexDigit = (second >= '0' && second <= '9') || (second >= 'A' && second <= 'F') ||
                          (second >= 'a' && second <= 'f');
    if (first == ':' && hexDigit)
        return ObjectFormat::IntelHex;
    if (first == 'S' && second >= '0' && second <= '9')
        return ObjectFormat::SRecord;
    return std::nullopt;
}

QStringList ImageController::MainLoadWarnings(const QString& path, ObjectFormat format,
                                              LoadMode mode, const ImageFileResult& result) const {
    QStringList warnings;
    const QString name = FileName(path);
    // The records up to a cut in a copy read as a whole file: only the missing end shows it.
    if (result.endRecordMissing)
        warnings << QStringLiteral("\"%1\" has no end-of-file record: it may have been cut short.")
                        .arg(name);
    if (const std::optional<QString> outside =
            DataOutsideChip(result.startAddress, result.endAddress))
        warnings << *outside;
    if (mode == LoadMode::LoadMore) {
        if (const std::optional<QString> overwritten = Overwritten(name, result.ranges))
            warnings << *overwritten;
    }
    // The extension chose the raw binary reader; a file that reads like object-file text would
    // then put its text bytes into the chips.
    if (format == ObjectFormat::Binary) {
        if (const std::optional<ObjectFormat> text = TextFormatOf(path))
            warnings << (*text == ObjectFormat::IntelHex
                             ? QStringLiteral("\"%1\" looks like an Intel HEX file, but is read as "
                                              "raw binary data (Intel HEX is read from .HEX and "
                                              ".H16 files).")
                             : QStringLiteral("\"%1\" looks like a Motorola S-record file, but is "
                                              "read as raw binary data (S-records are read from "
                                              ".MOT and .S19 files)."))
                            .arg(name);
    }
    return warnings;
}

// Data outside the chip range stays in the image but no command ever sends it to a chip; the
// operator should see that before programming rather than find the part missing in the chip.
std::optional<QString> ImageController::DataOutsideChip(std::uint32_t first,
                                                        std::uint32_t last) const {
    if (!m_setup.ChipTypeSelected || first > last)
        return std::nullopt;
    QStringList parts;
    if (first < m_setup.ChipStartAddress)
        parts << QStringLiteral("0x%1..0x%2")
                     .arg(HexDigits(first, 6),
                          HexDigits(std::min(last, m_setup.ChipStartAddress - 1), 6));
    if (last > m_setup.ChipEndAddress)
        parts << QStringLiteral("0x%1..0x%2")
                     .arg(HexDigits(std::max(first, m_setup.ChipEndAddress + 1), 6),
                          HexDigits(last, 6));
    if (parts.isEmpty())
        return std::nullopt;
    return QStringLiteral("File data at %1 lies outside the chip range 0x%2..0x%3: it is kept in "
                          "the image but never programmed.")
        .arg(parts.join(QStringLiteral(" and ")), HexDigits(m_setup.ChipStartAddress, 6),
             HexDigits(m_setup.ChipEndAddress, 6));
}

// Two files laid over each other that both set a byte leave the later one's value: a file meant
// to fill a gap that reaches into the other one's data changes it unseen. Bytes given the value
// they already held change nothing and are not counted.
std::optional<QString> ImageController::Overwritten(const QString& name,
                                                    const std::vector<AddressRange>& ranges) const {
    std::uint64_t count = 0;
    std::uint32_t firstAt = 0;
    auto earlier = m_loadedRanges.begin();
    for (const AddressRange& r : ranges) {
        while (earlier != m_loadedRanges.end() && earlier->last < r.first)
            ++earlier;
        for (auto e = earlier; e != m_loadedRanges.end() && e->first <= r.last; ++e) {
            const std::uint32_t from = std::max(r.first, e->first);
            const std::uint32_t to = std::min(r.last, e->last);
            for (std::uint64_t at = from; at <= to; ++at) {
                if (m_scratch[at] == m_images.Main[at])
                    continue;
                if (count++ == 0)
                    firstAt = static_cast<std::uint32_t>(at);
            }
        }
    }
    if (count == 0)
        return std::nullopt;
    return QStringLiteral("\"%1\" changes %2 that an earlier load set, the first at 0x%3.")
        .arg(name, count == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(count),
             HexDigits(firstAt, 6));
}

bool ImageController::WarningsAllowLoad(const QString& notLoaded, const QString& unchanged) {
    if (m_loadWarnings.isEmpty() || !m_warningRefusal)
        return true;
    LogWarnings();
    const QString text = QStringLiteral("%1: %2 %3").arg(notLoaded, *m_warningRefusal, unchanged);
    m_log.InfoMsg(text);
    m_prompt.Error(text);
    return false;
}

void ImageController::LogWarnings() {
    for (const QString& warning : m_loadWarnings)
        m_log.InfoMsg(warning);
}

// The promise of an unchanged image holds because Load calls this before TakeOverMain.
void ImageController::ReportLoadFailure(const QString& path, const ImageFileResult& result) {
    m_log.InfoMsg(QStringLiteral("Object file not loaded: %1 The main image is unchanged.")
                      .arg(result.message()));
    m_prompt.Error(QStringLiteral("The object file \"%1\" was not loaded:\n%2\nThe main image is "
                                  "unchanged.")
                       .arg(path, result.message()));
}

void ImageController::ReportMainImage() {
    m_log.PlainLine(QStringLiteral(" "));
    m_log.PlainLine(DotLine());
    // Until a chip type is selected there is no range to sum or show, so the report is just its
    // two dotted lines and the hex view keeps its present rows.
    if (m_setup.ChipTypeSelected) {
        m_log.InfoMsg(QStringLiteral("Chip Start Address = 0x%1.")
                          .arg(HexDigits(m_setup.ChipStartAddress, 6)));
        m_log.InfoMsg(
            QStringLiteral("Chip End Address   = 0x%1.").arg(HexDigits(m_setup.ChipEndAddress, 6)));
        ReportMainChecksums(m_setup.ChipStartAddress, m_setup.ChipEndAddress);
        FillHexView(m_setup.ChipStartAddress, m_setup.ChipEndAddress);
    }
    m_log.PlainLine(DotLine());
}

// ---- Views and checksums ----------------------------------------------------------------------

void ImageController::ReportMainChecksums(std::uint32_t first, std::uint32_t last) {
    // Both sums go into the setup values as well as to the display, and cover first to last
    // inclusive, including bytes no file has set.
    m_setup.MainCrc = GetTarnelCheckSum(m_images.main(), first, last);
    m_setup.MainSum = GetBinaryCheckSum(m_images.main(), first, last);
    // The AccSum panel shows the complement, whereas the log line gives the complement and then
    // the plain sum.
    const std::uint16_t acc = TwosComplement(m_setup.MainSum);
    m_display.setStatusPanel(AccSumPanel, QStringLiteral("AccSum:0x%1").arg(HexDigits(acc, 4)));
    m_display.setStatusPanel(CrcSumPanel,
                             QStringLiteral("CRCSum:0x%1").arg(HexDigits(m_setup.MainCrc, 4)));
    m_log.InfoMsg(QStringLiteral("Chip ACC CheckSum  = 0x%1/0x%2")
                      .arg(HexDigits(acc, 4), HexDigits(m_setup.MainSum, 4)));
    m_log.InfoMsg(QStringLiteral("Chip CRC CheckSum  = 0x%1").arg(HexDigits(m_setup.MainCrc, 4)));
    m_log.PlainLine(DotLine());
    // Emitted last, so a receiver finds the new sums already in the setup values and panels.
    emit mainChecksumsReported();
}

void ImageController::FillHexView(std::uint32_t first, std::uint32_t last) {
    constexpr std::uint64_t LineSize = HexTableModel::BytesPerLine;
    const std::uint64_t firstLine = first / LineSize;
    std::uint64_t lines = 0;
    if (first <= last) {
        const std::uint64_t bytes = std::uint64_t{last} - first + 1;
        lines = bytes / LineSize + (bytes % LineSize ? 1 : 0);
    }
    // Lines past the end of the image have nothing to show.
    const std::uint64_t imageLines = m_images.Main.size() / LineSize;
    lines = std::min(lines, firstLine < imageLines ? imageLines - firstLine : 0);
    // Byte index and shown address are the same number, since the main image is indexed directly
    // by address.
    m_mainView.Fill(static_cast<std::size_t>(firstLine * LineSize), static_cast<int>(lines),
                    static_cast<std::uint32_t>(firstLine * LineSize));
}

// Two lines are enough for any serial number: it starts 3 bytes past its address and is at most 8
// long, so it ends no further than 15 + 3 + 7 = 25 bytes into the 32 refreshed.
void ImageController::RefreshHexRows(std::uint32_t address) {
    constexpr std::size_t LineSize = HexTableModel::BytesPerLine;
    m_mainView.RefreshBytes(address / LineSize * LineSize, 2 * LineSize);
}

// Limited to the buffer, because first() in ShowEepImage must not be asked for more bytes than the
// span has.
std::uint32_t ImageController::EepBytes() const {
    return std::min<std::uint32_t>(m_setup.EepSize,
                                   static_cast<std::uint32_t>(m_images.Eep.size()));
}

// Recalculates the EEP checksums into the setup values, refills the view and sets the program-EEP
// option from the contents; call it after the EEP bytes have changed.
void ImageController::ShowEepImage() {
    const std::span<const std::uint8_t> used = m_images.eep().first(EepBytes());
    const auto last = static_cast<std::uint32_t>(used.size()) - 1;
    m_setup.EepCrc = GetTarnelCheckSum(used, 0, last);
    m_setup.EepAcc = TwosComplement(GetBinaryCheckSum(used, 0, last));
    m_log.InfoMsg(
        QStringLiteral("Chip Info ACC CheckSum = 0x%1").arg(HexDigits(m_setup.EepAcc, 4)));
    m_log.InfoMsg(
        QStringLiteral("Chip Info CRC CheckSum = 0x%1").arg(HexDigits(m_setup.EepCrc, 4)));

    // The division counts whole lines, and the search for data covers just these, while the
    // checksums take in every used byte: 100 bytes give 6 lines, or 96 bytes.
    const int lines = static_cast<int>(used.size() / HexTableModel::BytesPerLine);
    m_eepView.Fill(0, lines, m_setup.EepStartAddress);
    const auto shown = used.first(std::size_t(lines) * HexTableModel::BytesPerLine);
    const bool holdsData =
        std::any_of(shown.begin(), shown.end(), [](std::uint8_t b) { return b != Unprogrammed; });
    // Also switches the option off when the bytes shown are all Unprogrammed, so the operator's
    // earlier choice is replaced on each call.
    m_settings.SetProgramEep(holdsData);
}

// Works out address, length and byte order without writing to the image, so PatchSerialNumber,
// SerialFits and PatchFor share the same checks. A refusal is logged here, and callers need not
// log it again.
std::optional<ImageController::SerialBytes> ImageController::SerialPlace(std::uint64_t number) {
    const ControlValues controls = m_settings.Controls();
    SerialBytes place;
    place.count = controls.ChkBoxSNLen ? 8 : 4;
    // Added in 64 bits so that an address near the top of the 32-bit range cannot wrap round and
    // pass the checks.
    const std::uint64_t start = std::uint64_t{m_setup.SnAddress} + SnPatchSkip;
    // start + count is one past the last byte, so a number ending exactly at the end of the image
    // still fits.
    if (start + place.count > m_images.Main.size()) {
        m_log.InfoMsg(QStringLiteral("S/N Address 0x%1 is out of the main image, the serial number "
                                     "is not written!")
                          .arg(HexDigits(m_setup.SnAddress, 8)));
        return std::nullopt;
    }
    // Only the chip range goes to the chip: a number patched beside it would never be
    // programmed, and nobody would be told.
    if (start < m_setup.ChipStartAddress || start + place.count - 1 > m_setup.ChipEndAddress) {
        m_log.InfoMsg(QStringLiteral("S/N Address 0x%1 is out of the chip range 0x%2-0x%3, the "
                                     "serial number is not written!")
                          .arg(HexDigits(m_setup.SnAddress, 8),
                               HexDigits(m_setup.ChipStartAddress, 6),
                               HexDigits(m_setup.ChipEndAddress, 6)));
        return std::nullopt;
    }
    place.address = static_cast<std::uint32_t>(start);
    // Low word first (b0 the lowest byte), then the high word of an eight-byte number.
    std::array<std::uint8_t, 8> ordered{};
    // Splits the number independently of the machine's byte order: 0x12345678 gives 78 56 34 12
    // and then four zero bytes.
    for (std::size_t i = 0; i < ordered.size(); ++i)
        ordered[i] = static_cast<std::uint8_t>(number >> (8 * i));
    // The reversal runs over count bytes, not over all eight, so a four-byte number becomes 12 34
    // 56 78 and does not pick up the high word. Bytes past count stay zero.
    for (std::size_t i = 0; i < place.count; ++i)
        place.bytes[i] = controls.SNOrderChk ? ordered[place.count - 1 - i] : ordered[i];
    return place;
}

bool ImageController::PatchSerialNumber() {
    if (!MayChange(ImageKind::Main, QStringLiteral("On-line S/N patch")))
        return false;
    const std::uint64_t number =
        (std::uint64_t{m_setup.SnHigh} << 32) | std::uint64_t{m_setup.SerialNumber};
    const std::optional<SerialBytes> place = SerialPlace(number);
    if (!place)
        return false;
    std::copy_n(place->bytes.begin(), place->count, m_images.Main.begin() + place->address);
    ReportMainChecksums(m_setup.ChipStartAddress, m_setup.ChipEndAddress);
    RefreshHexRows(m_setup.SnAddress & LineAlignMask);
    return true;
}

bool ImageController::SerialFits() {
    // The number itself has no influence on whether it fits, so 0 serves as well as any other.
    return SerialPlace(0).has_value();
}

// Calculates the checksums on a private copy of the chip range, so that channels can carry
// different numbers while the shared image stays the same.
std::optional<ChannelPatch> ImageController::PatchFor(std::uint64_t number) {
    const std::optional<SerialBytes> place = SerialPlace(number);
    if (!place)
        return std::nullopt;
    ChannelPatch patch;
    patch.address = place->address;
    patch.bytes = place->bytes;
    patch.count = static_cast<std::uint8_t>(place->count);
    patch.serialNumber = number;
    // The checksums of the chip range as this channel's chip is to hold it; the shared image
    // is only read.
    const std::uint32_t first = m_setup.ChipStartAddress;
    const std::uint32_t last = m_setup.ChipEndAddress;
    const std::span<const std::uint8_t> image = m_images.main();
    // A successful SerialPlace means the chip start lies inside the image and not after the chip
    // end, so the slice is valid; only the end may pass the image and is cut here.
    const std::size_t end = std::min<std::size_t>(std::size_t{last} + 1, image.size());
    m_patchScratch.assign(image.begin() + first, image.begin() + static_cast<std::ptrdiff_t>(end));
    // The copy begins at image address first, which LayOver is given along with it.
    patch.LayOver(m_patchScratch, first);
    // Index 0 of the copy is the chip start, so the sums run from 0 instead of from the chip
    // addresses.
    const auto rangeLast = static_cast<std::uint32_t>(m_patchScratch.size() - 1);
    patch.mainCrc = GetTarnelCheckSum(m_patchScratch, 0, rangeLast);
    patch.mainSum = GetBinaryCheckSum(m_patchScratch, 0, rangeLast);
    return patch;
}

// ---- EEP data files and saving ----------------------------------------------------------------

void ImageController::FileSaveBtnClick() {
    // Asked before the dialog so that no file name is requested in vain; SaveMainImage asks again
    // because it can be called without this handler.
    if (!m_images.ImageLoaded) {
        m_prompt.Information(QStringLiteral("No data to be saved!"));
        return;
    }
    const std::optional<QString> path = m_prompt.SaveFile(SaveFilters(), SaveDefaultSuffix());
    if (!path) {
        m_prompt.Information(QStringLiteral("No data to be saved!"));
        return;
    }
    SaveMainImage(*path);
}

bool ImageController::SaveMainImage(const QString& path) {
    if (!m_images.ImageLoaded) {
        m_prompt.Information(QStringLiteral("No data to be saved!"));
        return false;
    }
    return SaveRange(path, m_images.main(), m_setup.ChipStartAddress, m_setup.ChipEndAddress,
                     QStringLiteral("File \"%1\" has saved").arg(path));
}

void ImageController::SaveEepData1Click() {
    const std::optional<QString> path = m_prompt.SaveFile(SaveFilters(), SaveDefaultSuffix());
    if (path)
        SaveEepImage(*path);
}

bool ImageController::SaveEepImage(const QString& path) {
    // The last address is inclusive, hence the minus one.
    return SaveRange(path, m_images.eep(), 0, EepBytes() - 1,
                     QStringLiteral("EEP dtat has been saved to file of \"%1\"!").arg(path));
}

// Success is shown in a dialog only, while a failure also goes to the log.
bool ImageController::SaveRange(const QString& path, std::span<const std::uint8_t> buffer,
                                std::uint32_t first, std::uint32_t last,
                                const QString& successText) {
    const ImageFileResult result = DoSaveToBinaryFile(path, buffer, first, last);
    if (result.ok()) {
        m_prompt.Information(successText);
        return true;
    }
    m_log.InfoMsg(QStringLiteral("File not saved: %1").arg(result.message()));
    m_prompt.Error(
        QStringLiteral("The file \"%1\" was not saved:\n%2").arg(path, result.message()));
    return false;
}

void ImageController::LoadEepData1Click() {
    if (!MayChange(ImageKind::Eep, LoadEepActionName))
        return;
    const std::optional<QString> path =
        m_prompt.OpenFile(OpenFilters(), OpenFilterIndex, OpenDefaultSuffix());
    if (path)
        LoadEepFile(*path);
}

void ImageController::LogEepLoad(const QString& label) {
    const QDateTime now = m_log.now();
    m_log.InfoMsg(QStringLiteral("Load Info Data file of \"%1\" at ").arg(label) +
                  ShortDate(now.date(), m_log.locale()) + u',' +
                  LongTime(now.time(), m_log.locale()));
}

bool ImageController::LoadEepFile(const QString& path) {
    if (!MayChange(ImageKind::Eep, LoadEepActionName))
        return false;
    LogEepLoad(path);
    m_loadWarnings.clear();
    if (const std::optional<QString> notFile = NotARegularFile(path)) {
        m_prompt.Error(*notFile + u'.');
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_prompt.Error(QStringLiteral("Cannot read \"%1\": %2").arg(path, file.errorString()));
        return false;
    }
    // One byte more than fits tells whether the file is longer than the EEP.
    const std::uint32_t room = EepBytes();
    const QByteArray bytes = file.read(qint64{room} + 1);
    if (file.error() != QFileDevice::NoError) {
        m_prompt.Error(QStringLiteral("Cannot read \"%1\": %2").arg(path, file.errorString()));
        return false;
    }
    const bool cut = static_cast<std::size_t>(bytes.size()) > room;
    const QString name = FileName(path);
    if (cut)
        m_loadWarnings << QStringLiteral("\"%1\" is longer than the %2-byte EEP image: the bytes "
                                         "past its end are left out.")
                              .arg(name)
                              .arg(room);
    // EEP data is raw bytes whatever the name: an object file chosen by mistake would put its
    // text into every chip's EEPROM.
    if (const std::optional<ObjectFormat> text = TextFormatOf(bytes.left(TextLookAhead)))
        m_loadWarnings << QStringLiteral(
                              "\"%1\" looks like %2, but an EEP data file is read as "
                              "raw bytes: its text goes into the EEP image as it stands.")
                              .arg(name, FormatName(*text));
    if (cut)
        m_prompt.Information(QStringLiteral("File is out of buffer!!!"));
    if (!WarningsAllowLoad(QStringLiteral("EEP data not loaded"),
                           QStringLiteral("The EEP image is unchanged.")))
        return false;
    const auto stored = std::min<std::size_t>(static_cast<std::size_t>(bytes.size()), room);
    std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.constData()), stored,
                m_images.Eep.begin());
    file.close();
    ShowEepImage();
    LogWarnings();
    emit loaded();
    return true;
}

} // namespace corvex
