// A hexadecimal dump of a byte image as a table: one row per 16-byte line with the line's
// address, its 16 bytes and the bytes as text. The cells are formatted from the image when the
// view asks for them, so a fill of 4,096 lines costs no more than a reset, and a changed byte
// shows after dataChanged without rebuilding anything.
#pragma once

#include <QAbstractTableModel>
#include <cstdint>
#include <vector>

namespace corvex {

class HexTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int AddressColumn = 0;
    static constexpr int FirstByteColumn = 1;
    static constexpr int BytesPerLine = 16;
    static constexpr int TextColumn = FirstByteColumn + BytesPerLine;
    static constexpr int ColumnCount = TextColumn + 1;

    // bytes is the image vector itself (not a copy): the model reads it whenever a cell is asked
    // for, also after the vector's contents were swapped for a freshly loaded image.
    explicit HexTableModel(const std::vector<std::uint8_t>& bytes, QObject* parent = nullptr);

    // Show lineCount lines starting at byte firstByte of the image; row r shows the address
    // firstAddress + 16 * r. Until the first fill the model holds one empty row.
    void Fill(std::size_t firstByte, int lineCount, std::uint32_t firstAddress);
    // Tell the view that the lines holding image bytes firstByte..firstByte + count - 1
    // changed (byte and text cells only).
    void RefreshBytes(std::size_t firstByte, std::size_t count);

    bool filled() const { return m_filled; }
    std::size_t firstByte() const { return m_firstByte; }
    std::uint32_t firstAddress() const { return m_firstAddress; }

    // The three cell formats: "0x%0.8x", "%0.2x", and the 16 bytes with 0x20..0x7F as characters
    // and every other byte as ".".
    static QString AddressText(std::uint32_t address);
    static QString ByteText(std::uint8_t byte);
    static QString LineText(const std::uint8_t* bytes, std::size_t count);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    const std::vector<std::uint8_t>& m_bytes;
    bool m_filled = false;
    std::size_t m_firstByte = 0;
    int m_lineCount = 0;
    std::uint32_t m_firstAddress = 0;
};

} // namespace corvex
