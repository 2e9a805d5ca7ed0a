// Capturing the settings controls into setup values: defaults, the combinations the operator
// can choose, the serial-number and count lines, conversion failures and the decimal display.
#include "CaptureSettings.h"

#include <QStringList>
#include <gtest/gtest.h>

using namespace corvex;

namespace {

// Checks CaptureSettings by filling a ControlValues, passing it through Capture and comparing the
// returned SetupValues, log lines and result. Most cases are rows of two tables: a row's set
// function changes default controls, and its check function or expected rejected text judges the
// outcome. Some tests pass in prepared start values to show that a successful capture overwrites
// old data and that a failed one keeps what it wrote before stopping. The last tests cover
// RewriteSnTexts and SnDisplayText, and feed rewritten text back into a capture.
struct Captured {
    SetupValues values = SetupValues::StartValues();
    QStringList lines;
    CaptureResult result;
};

// CaptureSettings writes into the values it is given, so start is copied in first. After a failure
// the returned values are a mix of start fields and captured fields.
Captured Capture(const ControlValues& c, SetupValues start = SetupValues::StartValues()) {
    Captured out;
    out.values = start;
    out.result = CaptureSettings(c, out.values, [&out](const QString& line) { out.lines << line; });
    return out;
}

// Builds a full 16-byte password: bytes not listed stay zero, so Bytes({'a', 'b'}) also demands
// fourteen zeros after the text. The list may hold at most 16 values, as the index is not checked.
std::array<std::uint8_t, 16> Bytes(std::initializer_list<int> list) {
    std::array<std::uint8_t, 16> a{};
    std::size_t i = 0;
    for (int b : list)
        a[i++] = static_cast<std::uint8_t>(b);
    return a;
}

} // namespace

TEST(CaptureSettingsTest, DefaultsGiveTheDocumentedValues) {
    const Captured c = Capture(ControlValues{});
    ASSERT_TRUE(c.result.ok);
    const SetupValues& v = c.values;
    EXPECT_EQ(v.AutoDetect, 0);
    EXPECT_EQ(v.OptionFlags, 0x04);
    EXPECT_EQ(v.SignalFlags, 0x04);
    EXPECT_EQ(v.EepMode, 0);
    EXPECT_EQ(v.ProtectionMode, 0);
    EXPECT_EQ(v.ProtectFlags, 0);
    EXPECT_EQ(v.InTime, 17);
    EXPECT_EQ(v.OffTime, 17);
    EXPECT_EQ(v.PowerOnTime, 10);
    EXPECT_EQ(v.ConstByte52, 20);
    EXPECT_EQ(v.Password, Bytes({}));
    EXPECT_FALSE(v.EepEnabled);
    EXPECT_FALSE(v.ProtectAfterVerify);
    // Serial number and count off.
    EXPECT_EQ(v.CountEnable, 0);
    EXPECT_EQ(v.CountLimit, 0xFFFFFFFFu);
    EXPECT_EQ(v.SnLength, 4);
    EXPECT_EQ(v.SnGain, 1);
    EXPECT_EQ(v.SnEnable, 0);
    EXPECT_EQ(v.SerialNumber, 0u);
    EXPECT_EQ(v.SnAddress, 0xFFFFFFFFu);
    EXPECT_EQ(v.SnHigh, 0xFFFFFFFFu);
    EXPECT_EQ(c.lines, QStringList{"Serial No function is not used!"});
    // The fixed chip description is left alone.
    EXPECT_EQ(v.FlashSizeKB, 64);
    EXPECT_EQ(v.ChipEndAddress, 0xFFFFu);
}

namespace {

// set receives fresh default controls, so a row names only the controls it is about and cannot
// affect other rows.
struct ChipCase {
    const char* name;
    std::function<void(ControlValues&)> set;
    std::function<void(const SetupValues&)> check;
};

class ChipSettingsTest : public ::testing::TestWithParam<ChipCase> {};

const ChipCase ChipCases[] = {
    {"BlProtectionBlPasswordThreeChars",
     [](ControlValues& c) {
         c.ComBoxProt = 4;
         c.ComBoxPSW = 2;
         c.EditPSW = "abc";
     },
     [](const SetupValues& v) {
         // ComBoxProt selects the mode number: over the rows 1 gives 4, 2 gives 5, 3 gives 11 and
         // 4 gives 19. The flags are built separately: 0x01 for the protection, 0x02 with
         // ComBoxPSW 1, and 0x04 on top with ComBoxPSW 2, which makes 0x07 here.
         EXPECT_EQ(v.ProtectionMode, 19);
         EXPECT_EQ(v.ProtectFlags, 0x07);
         EXPECT_TRUE(v.ProtectAfterVerify);
         EXPECT_EQ(v.Password, Bytes({'a', 'b', 'c'}));
     }},
    {"DisableOcdOcdPassword",
     [](ControlValues& c) {
         c.ComBoxProt = 1;
         c.ComBoxPSW = 1;
     },
     [](const SetupValues& v) {
         EXPECT_EQ(v.ProtectionMode, 4);
         EXPECT_EQ(v.ProtectFlags, 0x03);
     }},
    {"DisableBlOnly", [](ControlValues& c) { c.ComBoxProt = 2; },
     [](const SetupValues& v) {
         EXPECT_EQ(v.ProtectionMode, 5);
         EXPECT_EQ(v.ProtectFlags, 0x01);
         EXPECT_TRUE(v.ProtectAfterVerify);
     }},
    {"OcdProtection", [](ControlValues& c) { c.ComBoxProt = 3; },
     [](const SetupValues& v) { EXPECT_EQ(v.ProtectionMode, 11); }},
    {"PasswordCarriedWithoutPasswordMode", [](ControlValues& c) { c.EditPSW = "secret"; },
     [](const SetupValues& v) {
         // 0x06 masks the two password bits. They stay clear because ComBoxPSW was not changed,
         // yet the text is still copied.
         EXPECT_EQ(v.ProtectFlags & 0x06, 0);
         EXPECT_EQ(v.Password, Bytes({'s', 'e', 'c', 'r', 'e', 't'}));
     }},
    {"SixteenCharacterPasswordFillsEveryByte",
     [](ControlValues& c) { c.EditPSW = "0123456789ABCDEF"; },
     [](const SetupValues& v) {
         EXPECT_EQ(v.Password, Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B',
                                      'C', 'D', 'E', 'F'}));
     }},
    {"LongerPasswordIsCutAtSixteen", [](ControlValues& c) { c.EditPSW = "0123456789ABCDEFGHIJ"; },
     [](const SetupValues& v) { EXPECT_EQ(v.Password[15], 'F'); }},
    {"PasswordOutsideLatin1BecomesQuestionMarks",
     [](ControlValues& c) { c.EditPSW = QString::fromUtf8("é宋\U0001F600z"); },
     [](const SetupValues& v) {
         // U+1F600 takes two UTF-16 units in a QString but must give a single '?', otherwise z
         // would land at index 4 instead of 3.
         EXPECT_EQ(v.Password, Bytes({0xE9, '?', '?', 'z'}));
     }},
    {"Volt33WithEep",
     [](ControlValues& c) {
         c.RadioGpVolt = 0;
         c.ChkBoxEep = true;
     },
     [](const SetupValues& v) {
         // ChkBoxEep adds 0x08 and RadioGpVolt 0 removes the default 0x04, so the result is 0x08
         // and not 0x0C.
         EXPECT_EQ(v.OptionFlags, 0x08);
         EXPECT_EQ(v.EepMode, 0x30);
         EXPECT_TRUE(v.EepEnabled);
     }},
    {"KeepVoNoReset",
     [](ControlValues& c) {
         c.ChkBoxShutPow = false;
         c.CheckBoxRst = false;
     },
     [](const SetupValues& v) { EXPECT_EQ(v.SignalFlags, 0x01); }},
    {"RunChip", [](ControlValues& c) { c.ChkBoxStrChip = true; },
     [](const SetupValues& v) { EXPECT_EQ(v.SignalFlags, 0x06); }},
    {"LongestTimes",
     [](ControlValues& c) {
         c.SpinEditInTm = 1500;
         c.SpinEditOuTim = 2000;
         c.SpinEditPwr = 1000;
     },
     [](const SetupValues& v) {
         EXPECT_EQ(v.InTime, 50);
         EXPECT_EQ(v.OffTime, 66);
         EXPECT_EQ(v.PowerOnTime, 100);
     }},
    {"ShortestTimesRoundDown",
     [](ControlValues& c) {
         c.SpinEditInTm = 329;
         c.SpinEditOuTim = 300;
         c.SpinEditPwr = 19;
     },
     [](const SetupValues& v) {
         // The first two times are divided by 30 and the third by 10, dropping the remainder: 329
         // / 30 gives 10 and 19 / 10 gives 1. Rounding to nearest would give 11 and 2.
         EXPECT_EQ(v.InTime, 10);
         EXPECT_EQ(v.OffTime, 10);
         EXPECT_EQ(v.PowerOnTime, 1);
     }},
    {"AutoDetect", [](ControlValues& c) { c.ChkBoxAuDT = true; },
     [](const SetupValues& v) { EXPECT_EQ(v.AutoDetect, 3); }},
    {"BigEndianSerialNumberKeepsTheOtherOptionBits",
     [](ControlValues& c) {
         // The expected 0x4C is the default 0x04, plus 0x08 from ChkBoxEep and 0x40 from
         // SNOrderChk. Assigning the byte instead of adding a bit would lose the others.
         c.SNOrderChk = true;
         c.ChkBoxEep = true;
     },
     [](const SetupValues& v) { EXPECT_EQ(v.OptionFlags, 0x4C); }},
    {"CountLimitOn",
     [](ControlValues& c) {
         c.CheckBoxCtrl = true;
         c.SpinEditNum = 500;
     },
     [](const SetupValues& v) {
         EXPECT_EQ(v.CountEnable, 15);
         EXPECT_EQ(v.CountLimit, 500u);
     }},
    {"CountLimitOffIgnoresTheSpinEdit", [](ControlValues& c) { c.SpinEditNum = 500; },
     [](const SetupValues& v) {
         EXPECT_EQ(v.CountEnable, 0);
         EXPECT_EQ(v.CountLimit, 0xFFFFFFFFu);
     }},
    {"GainHex", [](ControlValues& c) { c.GainEdit = "0xFF"; },
     [](const SetupValues& v) { EXPECT_EQ(v.SnGain, 255); }},
    {"GainDecimal", [](ControlValues& c) { c.GainEdit = "9999"; },
     [](const SetupValues& v) { EXPECT_EQ(v.SnGain, 9999); }},
    {"GainKeepsLow16Bits", [](ControlValues& c) { c.GainEdit = "0x12345"; },
     [](const SetupValues& v) { EXPECT_EQ(v.SnGain, 0x2345); }},
    {"SerialNumberOffIgnoresTheEdits",
     [](ControlValues& c) {
         // With CheckBoxSN off none of these texts reaches the values, but ChkBoxSNLen still
         // counts and takes SnLength from 4 to 8.
         c.SNEdit = "77";
         c.AddrEdit = "0x100";
         c.ChkBoxSNLen = true;
         c.EditSNHW = "5";
     },
     [](const SetupValues& v) {
         EXPECT_EQ(v.SnEnable, 0);
         EXPECT_EQ(v.SerialNumber, 0u);
         EXPECT_EQ(v.SnAddress, 0xFFFFFFFFu);
         EXPECT_EQ(v.SnHigh, 0xFFFFFFFFu);
         EXPECT_EQ(v.SnLength, 8);
     }},
    {"EightByteSerialNumber",
     [](ControlValues& c) {
         c.CheckBoxSN = true;
         c.ChkBoxSNLen = true;
         // This is above the signed maximum 2147483647 but still fits 32 bits, so the serial
         // number accepts it as 0xFFFFFFFF.
         c.SNEdit = "4294967295";
         c.EditSNHW = "0x12";
         c.AddrEdit = "$8000";
     },
     [](const SetupValues& v) {
         EXPECT_EQ(v.SnLength, 8);
         EXPECT_EQ(v.SerialNumber, 0xFFFFFFFFu);
         EXPECT_EQ(v.SnHigh, 0x12u);
         EXPECT_EQ(v.SnAddress, 0x8000u);
     }},
};

// googletest builds test names from these strings, so they must be unique and use only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, ChipSettingsTest, ::testing::ValuesIn(ChipCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

TEST_P(ChipSettingsTest, Captures) {
    ControlValues c;
    GetParam().set(c);
    const Captured out = Capture(c);
    // Stops before the row's check, so a failed capture reports its conversion message and not a
    // list of value mismatches.
    ASSERT_TRUE(out.result.ok) << out.result.message.toStdString();
    GetParam().check(out.values);
}

TEST(CaptureSettingsTest, SerialNumberDefaultsLogTheAddressLine) {
    ControlValues c;
    c.CheckBoxSN = true;
    const Captured out = Capture(c);
    ASSERT_TRUE(out.result.ok);
    EXPECT_EQ(out.values.SnEnable, 15);
    EXPECT_EQ(out.values.SerialNumber, 0u);
    EXPECT_EQ(out.values.SnAddress, 0x0000FFF0u);
    EXPECT_EQ(out.values.SnHigh, 0xFFFFFFFFu);
    EXPECT_EQ(out.values.SnLength, 4);
    EXPECT_EQ(out.values.SnGain, 1);
    // The outer parentheses keep the comma inside the braces from splitting the macro argument.
    EXPECT_EQ(out.lines, (QStringList{"Serial No function is used : ",
                                      "SN Address is 0x00FFF0,Current SN is 0x00000000."}));

    c.SNEdit = "0xabc";
    c.AddrEdit = "0x12345678";
    // value(1) returns an empty string if the line is missing, so the test fails by comparison and
    // not by a bad index. Six address digits are only a minimum: 0xFFF0 is padded to 00FFF0, while
    // 0x12345678 is printed whole.
    EXPECT_EQ(Capture(c).lines.value(1), "SN Address is 0x12345678,Current SN is 0x00000ABC.");
}

TEST(CaptureSettingsTest, ACapturedFieldNeverKeepsAnOldValue) {
    // Start from values no control produces: every captured field must be overwritten.
    SetupValues dirty = SetupValues::StartValues();
    // With every bit set beforehand, code that only ORs bits in, or skips a field whose control is
    // off, would leave 0xFF behind.
    dirty.OptionFlags = 0xFF;
    dirty.SignalFlags = 0xFF;
    dirty.ProtectFlags = 0xFF;
    dirty.ProtectionMode = 0xFF;
    dirty.EepMode = 0xFF;
    dirty.AutoDetect = 0xFF;
    dirty.Password.fill(0xFF);
    dirty.ProtectAfterVerify = true;
    dirty.EepEnabled = true;
    ControlValues c;
    // Two characters over a buffer of 0xFF bytes show that positions 2 to 15 are cleared as well.
    c.EditPSW = "ab";
    const Captured out = Capture(c, dirty);
    ASSERT_TRUE(out.result.ok);
    EXPECT_EQ(out.values.OptionFlags, 0x04);
    EXPECT_EQ(out.values.SignalFlags, 0x04);
    EXPECT_EQ(out.values.ProtectFlags, 0);
    EXPECT_EQ(out.values.ProtectionMode, 0);
    EXPECT_EQ(out.values.EepMode, 0);
    EXPECT_EQ(out.values.AutoDetect, 0);
    EXPECT_EQ(out.values.Password, Bytes({'a', 'b'}));
    EXPECT_FALSE(out.values.ProtectAfterVerify);
    EXPECT_FALSE(out.values.EepEnabled);
}

namespace {

struct FailCase {
    const char* name;
    std::function<void(ControlValues&)> set;
    const char* invalid;
    const char* control;
};

class CaptureFailureTest : public ::testing::TestWithParam<FailCase> {};

const FailCase FailCases[] = {
    {"EmptyGainEvenWithSerialNumbersOff", [](ControlValues& c) { c.GainEdit = ""; }, "",
     "GainEdit"},
    {"PrefixWithoutDigits",
     [](ControlValues& c) {
         c.CheckBoxSN = true;
         c.SNEdit = "0x";
     },
     "0x", "SNEdit"},
    {"BadAddress",
     [](ControlValues& c) {
         c.CheckBoxSN = true;
         c.AddrEdit = "FFF0";
     },
     "FFF0", "AddrEdit"},
    {"BadHighWordOnlyReadForEightBytes",
     [](ControlValues& c) {
         c.CheckBoxSN = true;
         c.ChkBoxSNLen = true;
         c.EditSNHW = "12x";
     },
     "12x", "EditSNHW"},
    {"DecimalBeyondThirtyTwoBits",
     [](ControlValues& c) {
         c.CheckBoxSN = true;
         c.SNEdit = "4294967296";
     },
     "4294967296", "SNEdit"},
    {"GainIsNotWidened", [](ControlValues& c) { c.GainEdit = "2147483648"; }, "2147483648",
     "GainEdit"},
};

INSTANTIATE_TEST_SUITE_P(Table, CaptureFailureTest, ::testing::ValuesIn(FailCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

TEST_P(CaptureFailureTest, StopsWithTheConversionMessage) {
    ControlValues c;
    GetParam().set(c);
    const Captured out = Capture(c);
    EXPECT_FALSE(out.result.ok);
    EXPECT_EQ(out.result.invalidText, GetParam().invalid);
    EXPECT_EQ(out.result.control, GetParam().control);
    EXPECT_EQ(out.result.message,
              QStringLiteral("'%1' is not a valid integer value").arg(GetParam().invalid));
    EXPECT_TRUE(out.lines.isEmpty()); // the serial-number lines come after every conversion
}

// Pins down the order of the steps by what a stopped capture has already written. The gain comes
// before the enable byte and the serial number, and these come before the address. Nothing is
// rolled back, so a caller must look at ok before using the values.
TEST(CaptureSettingsTest, FailureKeepsTheFieldsOfEarlierSteps) {
    SetupValues start = SetupValues::StartValues();
    start.SnGain = 7;
    start.SerialNumber = 0x1234;
    start.SnAddress = 0x4321;
    start.SnEnable = 0;
    ControlValues c;
    c.CheckBoxCtrl = true;
    c.SpinEditNum = 300;
    c.ChkBoxSNLen = true;
    c.ComBoxProt = 4;
    c.CheckBoxSN = true;
    c.GainEdit = "5";
    c.SNEdit = "0x99";
    c.AddrEdit = "nonsense";
    const Captured out = Capture(c, start);
    ASSERT_FALSE(out.result.ok);
    // Captured before the failing address text.
    EXPECT_EQ(out.values.ProtectionMode, 19);
    EXPECT_EQ(out.values.CountLimit, 300u);
    EXPECT_EQ(out.values.SnLength, 8);
    EXPECT_EQ(out.values.SnGain, 5);
    EXPECT_EQ(out.values.SnEnable, 15);
    EXPECT_EQ(out.values.SerialNumber, 0x99u);
    // Not reached.
    EXPECT_EQ(out.values.SnAddress, 0x4321u);

    // A bad gain stops before the serial-number step.
    c.GainEdit = "?";
    // The address is valid now, so only the gain can stop this run. SnEnable staying 0 shows that
    // the enable byte is set after the gain conversion.
    c.AddrEdit = "0x10";
    const Captured early = Capture(c, start);
    ASSERT_FALSE(early.result.ok);
    EXPECT_EQ(early.values.SnGain, 7);
    EXPECT_EQ(early.values.SerialNumber, 0x1234u);
    EXPECT_EQ(early.values.SnEnable, 0);
}

// The flag selects decimal when true and 0x with eight digits when false. 0x1F becomes 31 and then
// 0x0000001F again, so switching the display twice restores the texts.
TEST(CaptureSettingsTest, DecimalDisplayRoundTrip) {
    auto r = RewriteSnTexts("0x0000001F", "0x00000000", true);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.snText, "31");
    EXPECT_EQ(r.hwText, "0");
    r = RewriteSnTexts(r.snText, r.hwText, false);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.snText, "0x0000001F");
    EXPECT_EQ(r.hwText, "0x00000000");

    // 0x80000000 shows as 2147483648, and the capture reads that text as the same number.
    r = RewriteSnTexts("0x80000000", "0xFFFFFFFF", true);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.snText, "2147483648");
    EXPECT_EQ(r.hwText, "4294967295");
    ControlValues c;
    c.CheckBoxSN = true;
    c.ChkBoxSNLen = true;
    c.SNEdit = r.snText;
    c.EditSNHW = r.hwText;
    // 4294967280 is 0xFFFFFFF0, so the address edit has the same widened decimal range as the
    // serial-number edits.
    c.AddrEdit = "4294967280";
    const Captured out = Capture(c);
    ASSERT_TRUE(out.result.ok) << out.result.message.toStdString();
    EXPECT_EQ(out.values.SerialNumber, 0x80000000u);
    EXPECT_EQ(out.values.SnHigh, 0xFFFFFFFFu);
    EXPECT_EQ(out.values.SnAddress, 0xFFFFFFF0u);
}

// The display reads a 64-bit number and then cuts it, whereas the capture rejects 4294967296. So
// 0x123456789 loses its leading 1, -1 becomes 4294967295, and 4294967296, which is 2 to the power
// 32, becomes 0.
TEST(CaptureSettingsTest, DecimalDisplayKeepsTheLow32BitsOfWideNumbers) {
    EXPECT_EQ(SnDisplayText("0x123456789", false), "0x23456789");
    EXPECT_EQ(SnDisplayText("-1", true), "4294967295");
    EXPECT_EQ(SnDisplayText("4294967296", true), "0");
    EXPECT_EQ(SnDisplayText("  $ff", false), "0x000000FF");
    EXPECT_FALSE(SnDisplayText("0x", true).has_value());
}

TEST(CaptureSettingsTest, DecimalDisplayFailureLeavesTheFailedEdits) {
    // S/N Initial fails: neither edit changes.
    auto r = RewriteSnTexts("abc", "0x10", true);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.invalidText, "abc");
    EXPECT_EQ(r.message, "'abc' is not a valid integer value");
    EXPECT_EQ(r.snText, "abc");
    EXPECT_EQ(r.hwText, "0x10");
    // S/N H/W fails: S/N Initial is already rewritten.
    r = RewriteSnTexts("0x10", "", true);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.invalidText, "");
    // The texts are rewritten one after the other without undo: 0x10 is already 16 when the second
    // conversion fails.
    EXPECT_EQ(r.snText, "16");
    EXPECT_EQ(r.hwText, "");
}
