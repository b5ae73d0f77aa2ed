/*
 * Holds the program-wide settings in memory, moves them to and from the settings store, and turns
 * log name templates into file names. Loading lays the stored values over a full set of defaults,
 * so stopping early still leaves usable settings. The flag word lives outside the options object
 * but is reset, loaded and saved with it; SetGlobalFlag alone stores it without the rest. The
 * overloads without a store argument work on the current user's store.
 */
#include "core/Options.h"

#include "core/Interactor.h"
#include "platform/DataProtection.h"
#include "platform/Registry.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

// The default 12 is 0x4 (AddCrLf) plus 0x8, a bit without effect.
uint32_t GlobalFlags = DefaultGlobalFlags;

namespace {

const QString ProductKey = QString::fromLatin1(platform::ProductKey);

} // namespace

Options &Options::Get()
{
    // The language runs this initialiser once, even when several threads make the first call. The
    // object is never deleted, so the reference stays valid until the process ends.
    static Options *options = [] {
        auto *o = new Options;
        o->Load();
        return o;
    }();
    return *options;
}

void Options::SetDefaults()
{
    ScrollbackAmount = 5000;
    ProxyOption = ProxyOptions::None;
    SocksProxy = QStringLiteral("<unset>");
    SocksUsername = QStringLiteral("default");
    SocksPassword = QString();
    LogPath = QString::fromLatin1(DefaultLogPath);
    BGImage = QString();
    SocksPort = 1080;
    GlobalFlags = DefaultGlobalFlags;
}

void Options::Load()
{
    Load(platform::Registry::CurrentUser());
}

void Options::Save()
{
    Save(platform::Registry::CurrentUser());
}

void Options::Load(platform::Registry &store)
{
    using platform::RegType;
    // Comes first because each early return below relies on it. It also resets GlobalFlags, so
    // loading again discards changes that were not saved.
    SetDefaults();
    if (!store.KeyExists(ProductKey))
        return;

    // The stored values are read in a fixed order, and the first one that is
    // missing or of another type ends the loading: what follows keeps its
    // default.
    const auto flags = store.ReadDWord(ProductKey, QStringLiteral("GlobalFlags"));
    if (!flags)
        return;
    GlobalFlags = *flags;
    const auto scrollback = store.ReadDWord(ProductKey, QStringLiteral("ScrollbackAmount"));
    if (!scrollback)
        return;
    // Compared while still unsigned: 0xFFFFFFFF converted first would be -1 and pass as small,
    // whereas here it becomes 1000000.
    ScrollbackAmount = *scrollback > uint32_t(MaxScrollbackAmount) ? MaxScrollbackAmount : int32_t(*scrollback);
    const auto proxy = store.ReadDWord(ProductKey, QStringLiteral("ProxyOption"));
    if (!proxy)
        return;
    ProxyOption = int32_t(*proxy);

    // A missing string reads as empty; a value of another type ends the loading.
    auto readString = [&](const QString &name, QString &out) {
        // On a false return the output is left untouched, which is how callers keep the default
        // for a value of the wrong type.
        switch (store.ValueType(ProductKey, name)) {
        case RegType::None: out = QStringLiteral(""); return true;
        case RegType::String: out = store.ReadString(ProductKey, name).value_or(QString()); return true;
        default: return false;
        }
    };

    QString socksProxy;
    if (!readString(QStringLiteral("SocksProxy"), socksProxy))
        return;
    SocksProxy = socksProxy;
    // The proxy text may carry its port, as in "proxy:1081". The position is only noted here,
    // because the port behind the colon may still be needed before the text is cut.
    const qsizetype colon = SocksProxy.indexOf(u':');

    QString text;
    // For the two paths a value of the wrong type does not end the loading: the default stays and
    // reading goes on.
    if (readString(QStringLiteral("LogPath"), text))
        LogPath = text;
    if (readString(QStringLiteral("BGImage"), text))
        BGImage = text;
    // A missing value and a stored empty one both arrive here as empty text. The result differs
    // from the default of SetDefaults, which survives when the stored value has the wrong type.
    if (LogPath.isEmpty())
        LogPath = QString::fromLatin1(StoredEmptyLogPath);

    // A port that no server can have keeps the default rather than being
    // cut to 16 bits into another one.
    auto validPort = [](int64_t n) { return n >= 1 && n <= 65535; };
    // A separately stored port wins over one in the proxy text. A stored 70000 gives 1080, not the
    // 4464 that cutting to 16 bits would leave.
    if (const auto port = store.ReadDWord(ProductKey, QStringLiteral("SocksPort"))) {
        SocksPort = validPort(*port) ? int32_t(*port) : 1080;
    } else if (colon >= 0) {
        bool ok = false;
        // Text that is no number, or nothing after the colon, leaves ok false and so gives 1080;
        // "proxy:1081" gives 1081.
        const int32_t n = SocksProxy.mid(colon + 1, 10).toInt(&ok);
        SocksPort = ok && validPort(n) ? n : 1080;
    }
    // Cut even when the port came from its own value, so that SocksProxy holds the host alone.
    if (colon >= 0)
        SocksProxy = SocksProxy.left(colon);

    // A wrong type ends the loading again here, which leaves the password at its empty default
    // too.
    if (!readString(QStringLiteral("SocksUsername"), text))
        return;
    SocksUsername = text;

    // The password is stored protected; a plain string from an older version
    // is taken as it is and replaced by the protected form at the next save.
    switch (store.ValueType(ProductKey, QStringLiteral("SocksPassword"))) {
    case RegType::None:
        SocksPassword = QStringLiteral("");
        break;
    case RegType::String:
        SocksPassword = store.ReadString(ProductKey, QStringLiteral("SocksPassword")).value_or(QString());
        break;
    case RegType::Binary: {
        const auto blob = store.ReadBinary(ProductKey, QStringLiteral("SocksPassword"));
        // If the data cannot be read or unprotected, the password becomes empty and the loading
        // still completes.
        const auto plain = blob ? platform::UnprotectData(*blob) : std::nullopt;
        SocksPassword = plain ? QString::fromUtf8(*plain) : QStringLiteral("");
        break;
    }
    case RegType::DWord:
        break;
    }
}

void Options::Save(platform::Registry &store)
{
    if (!store.CreateKey(ProductKey))
        return;
    // Never in the clear: when the protected form cannot be made, the stored
    // password stays as it was.
    const QByteArray blob = platform::ProtectData(SocksPassword.toUtf8());
    // One write for all values, so another instance never sees half of them.
    store.Apply([&] {
        // Names and types must match what Load asks for. The three numbers GlobalFlags,
        // ScrollbackAmount and ProxyOption matter most: Load stops at the first of them that is
        // missing.
        store.WriteDWord(ProductKey, QStringLiteral("GlobalFlags"), GlobalFlags);
        store.WriteDWord(ProductKey, QStringLiteral("ScrollbackAmount"), uint32_t(ScrollbackAmount));
        store.WriteString(ProductKey, QStringLiteral("LogPath"), LogPath);
        store.WriteString(ProductKey, QStringLiteral("BGImage"), BGImage);
        store.WriteDWord(ProductKey, QStringLiteral("ProxyOption"), uint32_t(ProxyOption));
        store.WriteString(ProductKey, QStringLiteral("SocksProxy"), SocksProxy);
        store.WriteDWord(ProductKey, QStringLiteral("SocksPort"), uint32_t(SocksPort));
        store.WriteString(ProductKey, QStringLiteral("SocksUsername"), SocksUsername);
        if (!blob.isEmpty())
            store.WriteBinary(ProductKey, QStringLiteral("SocksPassword"), blob);
    });
}

bool TestGlobalFlag(uint32_t mask)
{
    return (GlobalFlags & mask) != 0;
}

void SetGlobalFlag(uint32_t mask, bool set)
{
    SetGlobalFlag(mask, set, platform::Registry::CurrentUser());
}

void SetGlobalFlag(uint32_t mask, bool set, platform::Registry &store)
{
    if (set)
        GlobalFlags |= mask;
    else
        GlobalFlags &= ~mask;
    // The change in memory is already made, so it holds for this run even when the key cannot be
    // created. Other unsaved options are not written.
    if (store.CreateKey(ProductKey))
        store.WriteDWord(ProductKey, QStringLiteral("GlobalFlags"), GlobalFlags);
}

QString LogBaseFolder()
{
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // mkpath also succeeds when the folder exists. Only Documents is made here; the folder
    // appended to it is not.
    if (!docs.isEmpty() && QDir().mkpath(docs))
        return docs + QStringLiteral("/Corvantel");
    return QCoreApplication::applicationDirPath() + QStringLiteral("/Corvantel");
}

namespace {

// A host or profile name becomes one file name part: it cannot name a
// folder of its own or climb out of the log folder.
QString FileNamePart(QString text)
{
    text.replace(u'/', u'_');
    text.replace(QChar(u'\0'), u'_');
    // Single dots stay, so "host.example" is unchanged, while "../x" has become ".._x" above and
    // ends as "___x".
    text.replace(QStringLiteral(".."), QStringLiteral("__"));
    return text;
}

QString TwoDigits(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

} // namespace

QString ExpandLogPath(const QString &logTemplate, const QString &host, bool collapseSlashes,
                      const QString &profileName)
{
    // The clock is read once, so that the date and time parts belong to the same moment even
    // around midnight.
    const QDateTime now = QDateTime::currentDateTime();
    const QDate date = now.date();
    const QTime time = now.time();
    QString s = logTemplate;
    const auto ci = Qt::CaseInsensitive;

    // Tested first because LogBaseFolder can create a folder, which should not happen for a
    // template without the code.
    if (s.contains(QStringLiteral("%p"), ci))
        s.replace(QStringLiteral("%p"), LogBaseFolder(), ci);
    // An empty host that is not null does replace the code, with nothing.
    if (!host.isNull())
        s.replace(QStringLiteral("%h"), FileNamePart(host), ci);
    if (!profileName.isNull())
        s.replace(QStringLiteral("%r"), FileNamePart(profileName), ci);
    s.replace(QStringLiteral("%y"), QString::number(date.year()), ci);
    s.replace(QStringLiteral("%m"), TwoDigits(date.month()), ci);
    s.replace(QStringLiteral("%d"), TwoDigits(date.day()), ci);
    s.replace(QStringLiteral("%o"), TwoDigits(time.hour()), ci);
    s.replace(QStringLiteral("%i"), TwoDigits(time.minute()), ci);
    s.replace(QStringLiteral("%e"), TwoDigits(time.second()), ci);
    s.replace(QStringLiteral("%%"), QStringLiteral("%"));

    if (s.contains(QStringLiteral("%n"))) {
        QString candidate;
        // Takes the first number whose file does not exist: with "box0000.log" present,
        // "box%n.log" gives "box0001.log". Each round starts from s again, because the code is
        // gone from the candidate once replaced. Four digits are a minimum, so 10000 follows 9999.
        // The file is not created here.
        for (uint32_t counter = 0;; ++counter) {
            candidate = s;
            candidate.replace(QStringLiteral("%n"), QStringLiteral("%1").arg(counter, 4, 10, QLatin1Char('0')), ci);
            if (!QFile::exists(candidate))
                break;
        }
        s = candidate;
    }
    // Done after the expansion, so that doubled slashes brought in by inserted text are caught as
    // well as those of the template.
    if (collapseSlashes)
        s.replace(QStringLiteral("//"), QStringLiteral("/"));
    return s;
}

void TellSetAsideSettings(Interactor *interactor)
{
    TellSetAsideSettings(interactor, platform::Registry::CurrentUser());
}

void TellSetAsideSettings(Interactor *interactor, platform::Registry &store)
{
    // Called before the interactor is checked, so damaged files are moved aside even when there is
    // nobody to tell.
    const QStringList copies = store.SetAsideDamaged();
    if (!interactor)
        return;
    for (const QString &copy : copies) {
        // The last marker is used, so a folder with ".corrupt" in its name does not cut the path
        // short. Without a marker the index is -1, and left(-1) returns the whole path.
        const QString original = copy.left(copy.lastIndexOf(QStringLiteral(".corrupt")));
        // Both paths go in through one arg call, so a "%2" inside the first path is not taken for
        // a placeholder.
        interactor->MessageBox(
            QStringLiteral("The settings file '%1' could not be read: it is damaged or is not a settings file.  "
                           "It has been set aside as '%2', and the settings start again from their defaults.")
                .arg(QDir::toNativeSeparators(original), QDir::toNativeSeparators(copy)),
            QStringLiteral("Problem loading settings - Corvantel"), MB::OK | MB::IconWarning);
    }
}
