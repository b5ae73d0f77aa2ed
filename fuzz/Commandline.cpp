// Random command-line arguments through the URL grammar (first byte even),
// and random bytes through the hand-over record readers (first byte odd).
// The grammar is pure QtCore, so it is built in here rather than linked
// with the windows it lives beside.
#include "ui/Commandline.cpp"

#include <cstdlib>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void FuzzArgument(QByteArray bytes)
{
    // A command-line argument is a C string.
    const qsizetype nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    const QString argument = QString::fromUtf8(bytes);
    const CommandLineRequest r = ParseCommandLineArgument(argument);
    Check(r.source.size() <= MaxHandoverPath && r.destination.size() <= MaxHandoverPath);
    Check(r.kind >= RequestKind::Telnet && r.kind <= RequestKind::SCPTransferNumber && r.kind != 3);
    Check(r.utf8 >= 0 && r.utf8 <= 2 && r.noSocks >= 0 && r.noSocks <= 2);
    Check(r.terminalType >= 0 && r.terminalType <= 3 && r.direction <= 1);
    uint32_t id = 0;
    (void)ReadProfileNumber(r.host, id);

    // The password the byte scan would hide is the one the grammar reads.
    const QByteArray utf8 = argument.toUtf8();
    const auto [at, length] = PasswordSpan(utf8.constData(), size_t(utf8.size()));
    Check(at + length <= size_t(utf8.size()));
    Check(DecodeUrlField(QString::fromUtf8(utf8.mid(qsizetype(at), qsizetype(length)))) == r.password);

    if (r.error != CommandLineError::None || r.kind > RequestKind::SCPTransfer)
        return;
    Check(r.host.size() <= MaxHandoverText && r.userName.size() <= MaxHandoverText &&
          r.password.size() <= MaxHandoverText);

    // What goes into a record comes out of it unchanged.
    ProfileHandoverRecord out;
    Check(DecodeProfileHandover(EncodeProfileHandover(ProfileRecordFor(r)), out));
    Check(out.host == r.host && out.userName == r.userName && out.password == r.password && out.port == r.port &&
          out.kind == r.kind && out.source == r.source && out.destination == r.destination);

    // A URL built from the user name and password gives them back.
    const QString built = QStringLiteral("ssh://") + EncodeUrlField(r.userName) + QLatin1Char(':') +
                          EncodeUrlField(r.password) + QStringLiteral("@h:1?xterm");
    const CommandLineRequest again = ParseCommandLineArgument(built);
    Check(again.userName == r.userName && again.password == r.password && again.host == QStringLiteral("h") &&
          again.port == 1 && again.terminalType == 2);
}

void FuzzRecords(const QByteArray &bytes)
{
    QByteArray profile = bytes.left(ProfileHandoverRecord::Size);
    profile.append(QByteArray(ProfileHandoverRecord::Size - profile.size(), '\0'));
    ProfileHandoverRecord a, b;
    if (DecodeProfileHandover(profile, a)) {
        Check(DecodeProfileHandover(EncodeProfileHandover(a), b));
        Check(a.host == b.host && a.userName == b.userName && a.password == b.password && a.source == b.source &&
              a.destination == b.destination && a.port == b.port && a.kind == b.kind && a.direction == b.direction);
    }
    QByteArray profnum = bytes.left(ProfnumHandoverRecord::Size);
    profnum.append(QByteArray(ProfnumHandoverRecord::Size - profnum.size(), '\0'));
    ProfnumHandoverRecord c, d;
    if (DecodeProfnumHandover(profnum, c)) {
        Check(DecodeProfnumHandover(EncodeProfnumHandover(c), d));
        Check(c.id == d.id && c.transfer == d.transfer && c.asSCP == d.asSCP);
    }
    // Cut records are refused, never read past.
    Check(!DecodeProfileHandover(bytes.left(ProfileHandoverRecord::Size - 1), a));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    if (data[0] % 2 == 0)
        FuzzArgument(bytes);
    else
        FuzzRecords(bytes);
    return 0;
}
