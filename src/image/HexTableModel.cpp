/*
 * Presents a stretch of an image as a read-only hex table: an address, the bytes of the line and
 * the same bytes as text. Fill chooses the stretch and resets the model; RefreshBytes then
 * announces changed bytes without a reset, which would cost a view its selection. Cell texts are
 * not stored but built from the bytes whenever a view asks, so a change shows once it has been
 * announced.
 */
#include "HexTableModel.h"

#include "NumberText.h"

#include <algorithm>

namespace corvex {

namespace {

constexpr std::uint8_t FirstPrintable = 0x20;
constexpr std::uint8_t LastPrintable = 0x7F;

} // namespace

HexTableModel::HexTableModel(const std::vector<std::uint8_t>& bytes, QObject* parent)
    : QAbstractTableModel(parent), m_bytes(bytes) {}

// The reset is needed because the row count and every address may change. A negative lineCount is
// taken as 0, which leaves a table with no rows.
void HexTableModel::Fill(std::size_t firstByte, int lineCount, std::uint32_t firstAddress) {
    beginResetModel();
    m_filled = true;
    m_firstByte = firstByte;
    m_lineCount = std::max(lineCount, 0);
    m_firstAddress = firstAddress;
    endResetModel();
}

// Takes a range in image positions and announces only the rows it shares with the shown stretch.
// With 16 bytes a line, firstByte 0x100 and 4 lines, a change of 4 bytes at 0x10E covers 0x10E to
// 0x111 and so refreshes rows 0 and 1.
void HexTableModel::RefreshBytes(std::size_t firstByte, std::size_t count) {
    if (!m_filled || m_lineCount == 0 || count == 0)
        return;
    const std::size_t shownEnd = m_firstByte + std::size_t(m_lineCount) * BytesPerLine;
    const std::size_t end = firstByte + count;
    if (end <= m_firstByte || firstByte >= shownEnd)
        return;
    const std::size_t from = std::max(firstByte, m_firstByte);
    // This is the last changed byte itself, not the one after it; otherwise a change ending
    // exactly at a line's end would also name the next row.
    const std::size_t to = std::min(end, shownEnd) - 1;
    const int firstRow = static_cast<int>((from - m_firstByte) / BytesPerLine);
    const int lastRow = static_cast<int>((to - m_firstByte) / BytesPerLine);
    // The address column is left out, since addresses do not depend on the bytes.
    emit dataChanged(index(firstRow, FirstByteColumn), index(lastRow, TextColumn),
                     {Qt::DisplayRole});
}

QString HexTableModel::AddressText(std::uint32_t address) {
    return QStringLiteral("0x") + HexDigits(address, 8);
}

QString HexTableModel::ByteText(std::uint8_t byte) {
    return HexDigits(byte, 2);
}

// Starts with all dots and replaces those whose byte lies in the printable range: 0x41 becomes
// "A", while 0x0A and 0x80 stay dots.
QString HexTableModel::LineText(const std::uint8_t* bytes, std::size_t count) {
    QString text(static_cast<qsizetype>(count), u'.');
    for (std::size_t i = 0; i < count; ++i) {
        if (bytes[i] >= FirstPrintable && bytes[i] <= LastPrintable)
            text[static_cast<qsizetype>(i)] = QChar(bytes[i]);
    }
    return text;
}

int HexTableModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid())
        return 0;
    // Before the first Fill there is one row, whose cells data() leaves empty.
    return m_filled ? m_lineCount : 1;
}

int HexTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant HexTableModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid())
        return QVariant();
    if (!m_filled)
        return QString();
    const std::size_t lineStart = m_firstByte + std::size_t(index.row()) * BytesPerLine;
    const int column = index.column();
    // The address is answered before the bytes are looked at, so a line wholly past the image
    // still shows its address.
    if (column == AddressColumn)
        return AddressText(m_firstAddress + static_cast<std::uint32_t>(index.row()) * BytesPerLine);
    // A line that reaches past the image shows only the bytes that exist.
    const std::size_t available =
        lineStart < m_bytes.size() ? std::min<std::size_t>(BytesPerLine, m_bytes.size() - lineStart)
                                   : 0;
    if (available == 0)
        return QString();
    if (column == TextColumn)
        return LineText(m_bytes.data() + lineStart, available);
    const auto offset = static_cast<std::size_t>(column - FirstByteColumn);
    // With 16 bytes a line, row 1 of a 20-byte image shown from its start has 4 bytes; offsets 4
    // and up stay blank.
    if (offset >= available)
        return QString();
    return ByteText(m_bytes[lineStart + offset]);
}

QVariant HexTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
        return QVariant();
    // Byte columns are headed by their offset within the line as one hexadecimal digit; the
    // address and text columns get an empty heading.
    if (section >= FirstByteColumn && section < TextColumn)
        return QStringLiteral("  ") +
               HexDigits(static_cast<std::uint32_t>(section - FirstByteColumn), 1);
    return QString();
}

Qt::ItemFlags HexTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

} // namespace corvex
