/*
 * Carries out the four commands of corvex-job and turns each result into an exit code. Run picks
 * the command from the first argument and hands the rest to one function per command, which takes
 * out its options, insists on the right number of names and only then touches files. Reading,
 * signing and judging a job belong to the shared program code; what is done here is the order of
 * the checks, the messages and the printing. Results go to out and complaints to err, and a
 * command stops at its first failure. No state is kept between calls.
 */
#include "JobTool.h"

#include "ImageFile.h"
#include "Images.h"
#include "JobSignature.h"
#include "NumberText.h"
#include "ProgramSettings.h"
#include "SetupValues.h"
#include "StationPolicy.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

namespace corvex::jobtool {

namespace {

// Keygen appends these to NAME just as it was typed, folder included: "keys/line1" gives
// "keys/line1.key" and "keys/line1.pub".
const QString KeySuffix = QStringLiteral(".key");
const QString PublicSuffix = QStringLiteral(".pub");

// Returns the exit code, so that a caller can print its message and leave in one statement. For a
// wrong command line only; trouble with files and keys goes through Failed, which gives a
// different code and no pointer to --help.
int Usage(QTextStream& err, const QString& text) {
    err << "corvex-job: " << text << " (see corvex-job --help)\n";
    return ExitUsage;
}

int Failed(QTextStream& err, const QString& text) {
    err << "corvex-job: " << text << "\n";
    return ExitFailed;
}

// "--name VALUE" or "--name=VALUE" taken out of arguments; nullopt without it, an empty text
// for a name without a value.
std::optional<QString> TakeOption(QStringList& arguments, const QString& name) {
    // Only the first occurrence is taken. A repeated option stays in the list, where OneFile
    // refuses it because of its leading dash.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == name) {
            // The next argument is the value whatever it looks like. With "--keys a.cvxjob" and
            // nothing more, "a.cvxjob" becomes the folder, the list ends up empty and OneFile then
            // asks for a job file.
            const QString value = i + 1 < arguments.size() ? arguments[i + 1] : QString();
            // Removes the name together with its value, or the name alone when it was the last
            // argument, so that remove is never asked for more entries than there are.
            arguments.remove(i, i + 1 < arguments.size() ? 2 : 1);
            return value;
        }
        if (arguments[i].startsWith(name + u'=')) {
            // The 1 skips the equals sign: for "--key=a.key" the text from position 6 is "a.key".
            // "--key=" gives an empty text, which callers treat as a missing value.
            const QString value = arguments[i].mid(name.size() + 1);
            arguments.remove(i);
            return value;
        }
    }
    return std::nullopt;
}

// The one file argument left once the options are taken; the usage message otherwise.
std::optional<QString> OneFile(const QStringList& arguments, const QString& command,
                               QString* problem) {
    // Dashes are looked for before the arguments are counted, so that an unknown option is named
    // in the message rather than counted as a second file. A file whose name starts with a dash
    // has to be given with a path, such as "./-a.cvxjob".
    for (const QString& a : arguments) {
        if (a.startsWith(u'-')) {
            *problem = QStringLiteral("%1 does not take \"%2\"").arg(command, a);
            return std::nullopt;
        }
    }
    if (arguments.size() != 1) {
        *problem = QStringLiteral("%1 takes one job file").arg(command);
        return std::nullopt;
    }
    return arguments.first();
}

// Creates the file, writes all the bytes and flushes them; on false, error holds the reason. The
// flush belongs to the test because a full disk may only show when buffered bytes reach the
// system.
bool WriteNew(const QString& path, const QByteArray& bytes, QFileDevice::Permissions permissions,
              QString* error) {
    QFile file(path);
    // Made with its rights at once, so that a secret key is never readable by others, even for
    // a moment; never over a file that is there.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, permissions) ||
        file.write(bytes) != bytes.size() || !file.flush()) {
        *error = QStringLiteral("\"%1\" cannot be written: %2").arg(path, file.errorString());
        // The file is open here only if this call created it, so a file that was there before,
        // which makes open() fail, is not removed. The error text is taken first, before remove()
        // can change it.
        if (file.isOpen())
            file.remove();
        return false;
    }
    return true;
}

// Checks both names, makes the pair in memory, then writes the secret file and after it the public
// one. Nothing reaches the disk until both texts exist.
int Keygen(QStringList arguments, QTextStream& out, QTextStream& err) {
    if (arguments.size() != 1 || arguments.first().startsWith(u'-') || arguments.first().isEmpty())
        return Usage(err, QStringLiteral("keygen takes one NAME"));
    const QString name = arguments.first();
    const QString secretPath = name + KeySuffix;
    const QString publicPath = name + PublicSuffix;
    // Both paths are tested before a key is made, so a leftover .pub alone is enough to stop.
    // exists() follows links and says no for a link whose target is gone, hence the separate test
    // for a link. WriteNew still refuses a file that turns up after this loop.
    for (const QString& path : {secretPath, publicPath}) {
        if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
            return Failed(err, QStringLiteral("\"%1\" exists already: a key pair is never "
                                              "written over one")
                                   .arg(path));
    }
    QString error;
    const std::optional<SecretKey> key = SecretKey::Generate(&error);
    if (!key)
        return Failed(err, QStringLiteral("no key pair could be made: %1").arg(error));
    const QByteArray secret = key->Pem();
    const QByteArray pub = key->PublicPem();
    if (secret.isEmpty() || pub.isEmpty())
        return Failed(err, QStringLiteral("the key pair could not be written out"));
    if (!WriteNew(secretPath, secret, QFile::ReadOwner | QFile::WriteOwner, &error))
        return Failed(err, error);
    if (!WriteNew(publicPath, pub,
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther,
                  &error)) {
        // Without its public half the secret file is of no use and would block the next keygen
        // with the same NAME, so it is taken away again.
        QFile::remove(secretPath);
        return Failed(err, error);
    }
    out << "Key pair \"" << QFileInfo(name).fileName() << "\", key id " << key->id() << ":\n"
        << "  " << secretPath << "  the secret key: it signs jobs, keep it to yourself\n"
        << "  " << publicPath << "  the public key: it goes to the stations that trust it\n";
    return ExitOk;
}

// Every check comes before WriteJobFile, so a refused key, an unreadable job or a failed signature
// leaves the job file as it was.
int Sign(QStringList arguments, QTextStream& out, QTextStream& err) {
    const std::optional<QString> keyPath = TakeOption(arguments, QStringLiteral("--key"));
    // A missing --key and one without a value end in the same message; the value is looked at only
    // after the optional is known to hold one.
    if (!keyPath || keyPath->isEmpty())
        return Usage(err, QStringLiteral("sign takes --key NAME.key"));
    QString problem;
    const std::optional<QString> path = OneFile(arguments, QStringLiteral("sign"), &problem);
    if (!path)
        return Usage(err, problem);

    QFile keyFile(*keyPath);
    if (!keyFile.open(QIODevice::ReadOnly))
        return Failed(err, QStringLiteral("the secret key \"%1\" cannot be read: %2")
                               .arg(*keyPath, keyFile.errorString()));
    // As ssh does with its keys: a secret that others may read is no longer only the signer's.
    if (ReadableOrWritableByOthers(*keyPath))
        return Failed(err, QStringLiteral("the secret key \"%1\" may be read or written by others: "
                                          "it is not used (chmod 600 it, and make a new key pair "
                                          "if others may have read it)")
                               .arg(*keyPath));
    QString error;
    // The read is capped at MaxKeyFileBytes, so naming some huge file by mistake does not load it
    // whole; FromPem sees at most that many bytes.
    const std::optional<SecretKey> key = SecretKey::FromPem(keyFile.read(MaxKeyFileBytes), &error);
    if (!key)
        return Failed(err, QStringLiteral("\"%1\" is not a secret key: %2").arg(*keyPath, error));

    QByteArray text;
    // Besides the parsed job, the file's text is fetched, because SignJobText works from both.
    const JobReadResult read = ReadJobFile(*path, &text);
    if (!read.ok())
        return Failed(err, read.message(*path) + QStringLiteral(" It is not signed."));
    const SignedText signedText = SignJobText(read, text, *key);
    if (!signedText.error.isEmpty())
        return Failed(err,
                      QStringLiteral("\"%1\" is not signed: %2.").arg(*path, signedText.error));
    if (!WriteJobFile(*path, signedText.text, &error))
        return Failed(err, QStringLiteral("\"%1\" could not be written: %2").arg(*path, error));
    out << "Job \"" << read.job.name << "\" in " << *path << " signed with key " << key->id()
        << " (" << QFileInfo(*keyPath).completeBaseName() << "): " << signedText.signatures
        << (signedText.signatures == 1 ? " signature.\n" : " signatures.\n");
    // Signing can raise the format version and with it the digest. Both values are printed because
    // anyone who noted the old digest, or an operator who has to type its first 8 digits, needs
    // the new one from now on.
    if (signedText.digest != signedText.previousDigest)
        out << "The job is format version " << JobFormatSignedVersion
            << " now, as every signed job; its digest changed from " << signedText.previousDigest
            << " to:\n";
    out << "Digest: " << signedText.digest << "\n";
    return ExitOk;
}

// Settles which keys count, from a folder or from the station policy, then reads the job and has
// JudgeSignatures decide. The single checks are printed first and the verdict last.
int Verify(QStringList arguments, QTextStream& out, QTextStream& err) {
    const std::optional<QString> keys = TakeOption(arguments, QStringLiteral("--keys"));
    // Absent and empty differ here: without --keys the station policy is used, while "--keys" as
    // the last argument or "--keys=" is a usage error and does not fall back to the policy.
    if (keys && keys->isEmpty())
        return Usage(err, QStringLiteral("--keys takes a folder of public keys (.pub)"));
    QString problem;
    const std::optional<QString> path = OneFile(arguments, QStringLiteral("verify"), &problem);
    if (!path)
        return Usage(err, problem);

    SignatureRules rules;
    rules.checked = true;
    if (keys) {
        const KeyFolderRead folder = ReadKeyFolder(*keys);
        if (!folder.keys)
            return Failed(err, folder.error);
        rules.trusted = *folder.keys;
    } else {
        // Without a folder, the keys this station trusts, held to its policy's rules.
        const policy::LoadResult policy = policy::LoadStationPolicy();
        // A policy that exists but cannot be loaded is a failure with its own message. It must be
        // tested before the missing policy below, or a broken file would be reported as none at
        // all.
        if (!policy.error.isEmpty())
            return Failed(err, QStringLiteral("the station policy %1 cannot be taken: %2")
                                   .arg(policy.file, policy.error));
        if (!policy.policy)
            return Usage(err, QStringLiteral("verify needs --keys DIR: this machine has no "
                                             "station policy with trusted keys"));
        rules = policy.policy->jobRules().signatures;
    }
    // Set after both branches, because taking the policy's rules replaces the whole structure. A
    // station that lets unsigned jobs through therefore still gets a strict answer from this
    // command.
    rules.required = true;

    const JobReadResult read = ReadJobFile(*path);
    if (!read.ok())
        return Failed(err, read.message(*path));
    const SignatureVerdict verdict = JudgeSignatures(read, rules);
    // Each check is listed even when the job is refused, so that with several signatures the one
    // at fault can be seen.
    for (const SignatureCheck& check : verdict.checks)
        out << (check.state == SignatureState::Good ? "good:     " : "not good: ") << check.shown()
            << "\n";
    if (verdict.refusal) {
        // The refusal is a result and goes to out, unlike an unreadable file, which is reported on
        // err. Both end with ExitFailed, so a script that must tell them apart has to look at the
        // streams.
        out << *path << ": not released: " << *verdict.refusal << ".\n";
        return ExitFailed;
    }
    out << *path << ": released, signed by " << verdict.signers().join(QStringLiteral(", "))
        << " (keys in " << rules.trusted.folder << ").\n";
    return ExitOk;
}

// Prints one line per range with its own CRC, so that two jobs can be compared range by range. The
// checksum takes the index of the last byte, not a length: 16 bytes are summed from 0 to 15.
void ShowRanges(QTextStream& out, const std::vector<ImageRange>& ranges) {
    for (const ImageRange& r : ranges) {
        const std::span bytes(reinterpret_cast<const std::uint8_t*>(r.bytes.constData()),
                              static_cast<std::size_t>(r.bytes.size()));
        out << "  " << HexNumber(r.start, 8) << "-" << HexNumber(r.end(), 8) << "  "
            << r.bytes.size() << " bytes  CRC "
            << HexNumber(GetTarnelCheckSum(bytes, 0, bytes.size() - 1), 4) << "\n";
    }
    if (ranges.empty())
        out << "  (no data)\n";
}

// Only prints what the job holds. A CRC that does not match is shown in the text but still ends
// with ExitOk; only an unreadable file gives ExitFailed.
int Show(QStringList arguments, QTextStream& out, QTextStream& err) {
    QString problem;
    const std::optional<QString> path = OneFile(arguments, QStringLiteral("show"), &problem);
    if (!path)
        return Usage(err, problem);
    const JobReadResult read = ReadJobFile(*path);
    if (!read.ok())
        return Failed(err, read.message(*path));
    const Job& job = read.job;
    const SetupValues chip = SetupValues::StartValues();

    out << "Job:          " << job.name << "\n";
    // Works on a copy, since replace() changes the string it is called on and the job is const.
    // Lines after a line break start two columns in, which sets them apart from the labels at the
    // left edge.
    if (!job.description.isEmpty())
        out << "Description:  " << QString(job.description).replace(u'\n', QStringLiteral("\n  "))
            << "\n";
    out << "File:         " << *path << " (format version " << read.version << ")\n"
        << "Digest:       " << read.digest << "\n"
        << "Saved:        " << job.savedAt.toString(Qt::ISODate) << " by " << job.savedBy << "\n";
    if (job.signatures.empty()) {
        out << "Signed by:    nobody\n";
    } else {
        // Only the first key carries the label; the padding of the others has the same width, so
        // the key ids stand in one column.
        for (std::size_t i = 0; i < job.signatures.size(); ++i)
            out << (i == 0 ? "Signed by:    key " : "              key ") << job.signatures[i].keyId
                << "\n";
        out << "              (not checked here: corvex-job verify checks them)\n";
    }
    out << "Lock:         "
        << (job.lock ? "locked: opens in operator mode, Unlock needs its password" : "not locked")
        << "\n"
        << "Confirmation: "
        << (job.confirmDigest ? "the operator types the first 8 digits of the digest before the "
                                "first chip command"
                              : "none")
        << "\n";

    // The checksums run over the full address span, gaps included, so the image is rebuilt first:
    // every byte starts as Unprogrammed and the job's ranges are laid over it. Leaving out the
    // fill would give other sums for any job with gaps.
    std::vector<std::uint8_t> main(MainImageSize, Unprogrammed);
    PlaceRanges(main, job.mainRanges);
    const std::uint16_t crc = GetTarnelCheckSum(main, chip.ChipStartAddress, chip.ChipEndAddress);
    const std::uint16_t sum = GetBinaryCheckSum(main, chip.ChipStartAddress, chip.ChipEndAddress);
    // Prints the CRC and sum stored in the job, then says whether those recomputed from its ranges
    // agree. Both must match; if either differs, the recomputed pair is printed beside the stored
    // one.
    out << "Image:        " << (job.sourceFile.isEmpty() ? QStringLiteral("-") : job.sourceFile)
        << ", CRC " << HexNumber(job.mainCrc, 4) << ", sum " << HexNumber(job.mainSum, 4)
        << " over " << HexNumber(chip.ChipStartAddress, 4) << "-"
        << HexNumber(chip.ChipEndAddress, 4)
        << (crc == job.mainCrc && sum == job.mainSum
                ? QStringLiteral(" (its ranges give the same)")
                : QStringLiteral(" (its ranges give CRC %1, sum %2: it does not open)")
                      .arg(HexNumber(crc, 4), HexNumber(sum, 4)))
        << "\n";
    if (job.binOffset)
        out << "BIN offset:   " << HexNumber(*job.binOffset, 8) << "\n";
    ShowRanges(out, job.mainRanges);
    std::vector<std::uint8_t> eep(EepImageSize, Unprogrammed);
    PlaceRanges(eep, job.eepRanges);
    // The checksum functions include the last address, so it is one less than the size: for 1024
    // bytes the span is 0 to 1023.
    const std::uint32_t eepLast = chip.EepSize - 1;
    out << "EEP:          CRC " << HexNumber(GetTarnelCheckSum(eep, 0, eepLast), 4) << ", sum "
        << HexNumber(GetBinaryCheckSum(eep, 0, eepLast), 4) << " over the first " << chip.EepSize
        << " bytes\n";
    ShowRanges(out, job.eepRanges);
    if (job.serials)
        out << "Serials:      pool \"" << job.serials->pool << "\", " << job.serials->allocation
            << " allocation\n";
    out << "Settings:\n";
    for (const QString& name : JobSettingNames()) {
        // The chip password is the one setting not printed from the settings; only whether there
        // is one is told, so the output can be passed on without its hash.
        const QString value =
            name == ChipPasswordSetting()
                ? (job.chipPassword ? QStringLiteral("(a password, kept as a hash)")
                                    : QStringLiteral("(none)"))
                : job.settings.value(name);
        out << "  " << name << " = " << value << "\n";
    }
    return ExitOk;
}

} // namespace

// The exit codes and options are written out by hand here and have to be kept in step with the
// constants in JobTool.h and with the commands below.
QString HelpText() {
    return QStringLiteral(
        "Usage: corvex-job COMMAND ...\n"
        "Makes signing keys, and signs, checks and shows the job files (.cvxjob) of the\n"
        "Corvex718KLT Programmer Wizard.\n"
        "\n"
        "Commands:\n"
        "  keygen NAME                      Write a new Ed25519 key pair: NAME.key, the secret\n"
        "                                   key (readable by its owner only), and NAME.pub,\n"
        "                                   the public key for the stations' trusted keys.\n"
        "  sign --key NAME.key FILE.cvxjob  Add a signature by the key to the job file, in\n"
        "                                   place. It covers everything else in the file; a\n"
        "                                   second key adds a second signature.\n"
        "  verify [--keys DIR] FILE.cvxjob  Check the job's signatures against the public keys\n"
        "                                   (.pub) in DIR, or, without --keys, against this\n"
        "                                   station's policy; exit 0 only when it is signed and\n"
        "                                   every signature is good by such a key.\n"
        "  show FILE.cvxjob                 Print the job's name, digest, signers, lock, image\n"
        "                                   ranges and CRCs, and settings.\n"
        "\n"
        "Options:\n"
        "  -h, --help     Show this help.\n"
        "  -v, --version  Show the version.\n"
        "\n"
        "Exit codes: 0 done (verify: released), 1 failed (a file that cannot be read, written\n"
        "or signed; verify: not released), 2 usage error.\n");
}

// The handlers take their list by value, so TakeOption can remove entries without changing the
// caller's arguments.
int Run(const QStringList& arguments, QTextStream& out, QTextStream& err) {
    if (arguments.isEmpty())
        return Usage(err, QStringLiteral("no command given"));
    const QString command = arguments.first();
    const QStringList rest = arguments.mid(1);
    // Help and version are recognised only in the first place. "corvex-job show --help" reaches
    // OneFile and is refused as an option that show does not take.
    if (command == QLatin1String("--help") || command == QLatin1String("-h")) {
        out << HelpText();
        return ExitOk;
    }
    if (command == QLatin1String("--version") || command == QLatin1String("-v")) {
        // The version is the one main sets on the application object before it calls Run; a caller
        // that does not set it gets whatever Qt reports.
        out << "corvex-job " << QCoreApplication::applicationVersion() << "\n";
        return ExitOk;
    }
    if (command == QLatin1String("keygen"))
        return Keygen(rest, out, err);
    if (command == QLatin1String("sign"))
        return Sign(rest, out, err);
    if (command == QLatin1String("verify"))
        return Verify(rest, out, err);
    if (command == QLatin1String("show"))
        return Show(rest, out, err);
    // Reached only when no command matched. Names are compared exactly, so "Sign" is unknown too.
    return Usage(err, QStringLiteral("unknown command \"%1\"").arg(command));
}

} // namespace corvex::jobtool
