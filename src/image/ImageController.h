// Everything the operator does with the two images: loading object files (Load, Load More, the
// BIN offset dialog), reporting the loaded range and checksums, the two hex views, the on-line
// serial-number patch, saving the main image and loading and saving EEP data files. It owns no
// global state: the images, setup values, log, dialogs, status texts and settings controls are
// handed in, so the window, the tests and the batch mode drive the same object.
//
// A load never touches the main image until the file has been read completely and correctly:
// it is parsed into a scratch image (all 0xFF for Load, a copy of the current image for Load
// More), and only a successful parse is taken over.
//
// A file that reads but may not hold what the operator meant gives load warnings: an EEP data
// file longer than the EEP image or one whose text looks like an object file, an Intel HEX file
// without its end-of-file record, data outside the chip range, a Load More that changes bytes an
// earlier load set. Each is a message-log line at the end of the load. The window takes such a
// load; a batch run refuses it (image unchanged), since nobody looks at the log before the chips
// are programmed.
#pragma once

#include "ChannelState.h"
#include "ControlValues.h"
#include "Display.h"
#include "HexTableModel.h"
#include "ImageFile.h"
#include "Images.h"
#include "MessageLog.h"
#include "Prompt.h"
#include "SetupValues.h"

#include <QObject>
#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace corvex {

class ImageController : public QObject {
    Q_OBJECT
public:
    enum class LoadMode {
        Load,     // the file replaces the image; bytes it does not cover read 0xFF
        LoadMore, // the file's bytes are laid over the current image
    };
    enum class ObjectFormat { IntelHex, SRecord, Binary };

    // Fill extents of InitialDataBuffer16M (16-byte lines): the first 1 MB at start-up, the
    // whole 3 MB image before Load.
    static constexpr std::uint32_t StartupFillExtent = 0xFFFF;
    static constexpr std::uint32_t LoadFillExtent = 0x2FFFF;
    // Status-bar panels written here.
    static constexpr int AccSumPanel = 0;
    static constexpr int CrcSumPanel = 1;
    static constexpr int PathPanel = 2;
    // The file-open dialog: its filters, the one selected at first, its default extension.
    static QList<FileFilter> OpenFilters();
    static constexpr int OpenFilterIndex = 5;
    static QString OpenDefaultSuffix();
    // The save dialog of Save File and Save EEP Data.
    static QList<FileFilter> SaveFilters();
    static QString SaveDefaultSuffix();

    // The extension of path: from the last '.' after the last '\', ':' or '/', upper-cased
    // (ASCII letters only); empty when there is none.
    static QString FileExtension(const QString& path);
    static ObjectFormat ReaderFor(const QString& path);
    // The object-file text format whose first record the file starts with (after blanks): ":"
    // and a hex digit for Intel HEX, "S" and a record type digit for S-records; nothing for
    // anything else.
    static std::optional<ObjectFormat> TextFormatOf(const QString& path);
    // The same of the first bytes of a file.
    static std::optional<ObjectFormat> TextFormatOf(const QByteArray& head);

    ImageController(Images& images, SetupValues& setup, MessageLog& log, Prompt& prompt,
                    Display& display, SettingsPanel& settings, QObject* parent = nullptr);

    // Start-up: main image filled with 0xFF, EEP image all 0xFF, nothing loaded, offset 0.
    void InitialiseImages();

    // Asked before an action changes an image (loads, the on-line serial-number patch, a job's
    // images): why the image may not change now, or nullopt. Whoever runs operations on the
    // images sets it; without one every change goes ahead.
    using ChangeCheck = std::function<std::optional<QString>(ImageKind image)>;
    void setChangeCheck(ChangeCheck check) { m_changeCheck = std::move(check); }
    // Whether action may change the image now; a refusal is one log line, "<action> refused:
    // <why>.", and nothing changes.
    bool MayChange(ImageKind image, const QString& action);

    // Load and Load More (toolbar, menu).
    void FileOpenBtnClick();
    void SpdBtnLD2Click();
    // Reads one object file into the main image and reports it; a binary file asks for its
    // offset in the offset dialog. Returns false (image and ImageLoaded untouched) on failure.
    bool LoadObjectFile(const QString& path, LoadMode mode);
    // The chip range, its checksums and the main hex view (also after a chip read-back).
    void ReportMainImage();

    void ReportMainChecksums(std::uint32_t first, std::uint32_t last);
    void FillHexView(std::uint32_t first, std::uint32_t last);
    void RefreshHexRows(std::uint32_t address);
    void ShowEepImage();
    // Writes the captured serial number into the main image three bytes past its address.
    // Returns false, with a log line and the image unchanged, when it would not lie wholly
    // inside the image and the chip range.
    bool PatchSerialNumber();
    // Whether the serial number fits where the settings put it; a log line says why not.
    bool SerialFits();
    // The bytes one channel's chip gets in place of the image's when it is given the number of
    // its own (low word, and the high word of an eight-byte number, in the order and at the
    // place PatchSerialNumber writes them), with the checksums of the chip range they give.
    // The main image is not changed. nullopt, with the log line, when the number does not fit.
    std::optional<ChannelPatch> PatchFor(std::uint64_t number);

    // Save File, Load EEP Data, Save EEP Data (menus, EEP view pop-up menu).
    void FileSaveBtnClick();
    void LoadEepData1Click();
    void SaveEepData1Click();

    // Entry points without dialogs (batch mode). LoadFile places a binary file at the offset
    // given as text (chip start address when empty); an invalid or negative text refuses the
    // load.
    bool LoadFile(const QString& path, LoadMode mode, const QString& binOffsetText = QString());
    bool SaveMainImage(const QString& path);
    bool SaveEepImage(const QString& path);
    bool LoadEepFile(const QString& path);

    // A job's images, prepared and checked by the caller. The main image is taken over as a
    // Load takes a parsed file (the previous image comes back in image) and reported as a load
    // of label with the file addresses first..last; the product name becomes productName and
    // the path panel shows label. The EEP image replaces all of the EEP image and is reported
    // as Load EEP Data of label. A job is opened whole or not at all, so its warnings never
    // refuse it here: the caller looks at loadWarnings().
    void LoadPreparedImage(const QString& label, std::vector<std::uint8_t>& image,
                           std::uint32_t first, std::uint32_t last, const QString& productName);
    void LoadPreparedEep(const QString& label, std::span<const std::uint8_t> eep);
    // The offset a raw binary file in the current image was loaded at, when one was: a Load
    // clears it, a binary Load or Load More sets it.
    std::optional<std::uint32_t> binaryOffset() const { return m_binaryOffset; }
    void setBinaryOffset(std::optional<std::uint32_t> offset);

    // The warnings of the last load (Load, Load More, Load EEP Data, or a job's images
    // together), as the message log shows them; empty when it gave none.
    const QStringList& loadWarnings() const { return m_loadWarnings; }
    // With a text, a load that gives warnings is refused: the image stays as it was, and the
    // refusal line ends with the text (how to take such a file anyway). nullopt: loads with
    // warnings are taken, as in the window.
    void setLoadWarningRefusal(std::optional<QString> advice) { m_warningRefusal = advice; }
    // A chip read-back replaced the image: none of its bytes was set by a load any more.
    void ForgetLoadedRanges() { m_loadedRanges.clear(); }

    // Whether the "EEP Data" tab sheet is shown: a load then also rebuilds the EEP view.
    bool EepTabShown() const { return m_eepTabShown; }
    void SetEepTabShown(bool shown) { m_eepTabShown = shown; }

    // The models of the grids HexViewer and EEPView.
    HexTableModel* mainViewModel() { return &m_mainView; }
    HexTableModel* eepViewModel() { return &m_eepView; }

signals:
    // Load, Load More or Load EEP Data changed an image.
    void loaded();
    // The main image's checksums were worked out anew: it was loaded, read back or patched.
    void mainChecksumsReported();

private:
    // Where a binary file's offset comes from: the dialog, or a text given by the caller.
    struct OffsetSource {
        bool askDialog = true;
        QString text;
    };

    // Where and how a serial number goes into the image.
    struct SerialBytes {
        std::uint32_t address = 0;
        std::array<std::uint8_t, 8> bytes{};
        std::size_t count = 0;
    };
    std::optional<SerialBytes> SerialPlace(std::uint64_t number);

    bool Load(const QString& path, LoadMode mode, const OffsetSource& offset);
    static QString LoadActionName(LoadMode mode);
    std::optional<std::uint32_t> BinaryLoadAddress(const OffsetSource& offset);
    void ReportLoadFailure(const QString& path, const ImageFileResult& result);
    void TakeOverMain(std::vector<std::uint8_t>& image, std::uint32_t first, std::uint32_t last);
    void LogEepLoad(const QString& label);
    // The warnings of a parsed object file, with the scratch image as it would be taken over.
    QStringList MainLoadWarnings(const QString& path, ObjectFormat format, LoadMode mode,
                                 const ImageFileResult& result) const;
    std::optional<QString> DataOutsideChip(std::uint32_t first, std::uint32_t last) const;
    std::optional<QString> Overwritten(const QString& name,
                                       const std::vector<AddressRange>& ranges) const;
    // Logs the warnings of the load; when loads with warnings are refused, also the refusal
    // (what was not loaded and what stays unchanged) in the log and a message box. True when
    // the load goes on.
    bool WarningsAllowLoad(const QString& notLoaded, const QString& unchanged);
    void LogWarnings();
    bool SaveRange(const QString& path, std::span<const std::uint8_t> buffer, std::uint32_t first,
                   std::uint32_t last, const QString& successText);
    std::uint32_t EepBytes() const;

    Images& m_images;
    SetupValues& m_setup;
    MessageLog& m_log;
    Prompt& m_prompt;
    Display& m_display;
    SettingsPanel& m_settings;
    HexTableModel m_mainView;
    HexTableModel m_eepView;
    // The scratch image of the last load; after a successful load it holds the previous image.
    std::vector<std::uint8_t> m_scratch;
    // The chip range of a channel's patch, for its checksums.
    std::vector<std::uint8_t> m_patchScratch;
    bool m_eepTabShown = true;
    std::optional<std::uint32_t> m_binaryOffset;
    ChangeCheck m_changeCheck;
    // The addresses the loads since the last Load (or job) set, as ascending ranges.
    std::vector<AddressRange> m_loadedRanges;
    QStringList m_loadWarnings;
    std::optional<QString> m_warningRefusal;
};

} // namespace corvex
