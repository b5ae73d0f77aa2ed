// Writes the fuzz targets' seeds that come from the program's own writers:
// an exported profiles XML, the profiles file (plain and encrypted), and a
// settings store holding colour and keyboard schemes, a settings store with
// the options and algorithm preferences, a key pair in the older own format,
// the stored proxy credentials file, the main window's stored place and
// toolbar layout, the quick-connect history and background pictures.
// Built with the fuzz targets as fuzz-make-seeds; run as
// `fuzz-make-seeds <fuzz/corpus>`. Each seed starts with the mode byte its
// target expects.
#include "core/Options.h"
#include "core/Profile.h"
#include "core/Profiles.h"
#include "core/ProfilesXml.h"
#include "core/Updatecheck.h"
#include "core/cstdio.h"
#include "platform/ConfigDir.h"
#include "platform/Registry.h"
#include "protocols/Sshoptions.h"
#include "session/Colourschemes.h"
#include "session/Inputschemes.h"
#include "tests/support/ProfileTrees.h"
#include "tests/support/QuietInteractor.h"
#include "ui/frmConnectHost.h"
#include "ui/frmMain.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QToolBar>

#include <openssl/bn.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace {

void Write(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
}

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        std::exit(1);
    }
    return f.readAll();
}

_conprofile *SampleTree()
{
    _conprofile *root = NewProfile(true);
    _conprofile *folder = cvtest::AddChildProfile(root, "Servers");
    _conprofile *web = cvtest::AddChildProfile(folder, "web <&> \"one\"");
    web->host = QStringLiteral("web.example.org");
    web->port = 2222;
    web->username = QStringLiteral("deploy");
    web->waitfor[0] = QStringLiteral("$ ");
    web->thensend[0] = QStringLiteral("uptime\\n");
    portforward local[2];
    local[0].local = 8080;
    local[0].remote = 80;
    local[0].remotehost = QStringLiteral("intranet");
    local[0].comment = QStringLiteral("web");
    local[1].local = 2121;
    local[1].remote = 21;
    local[1].remotehost = QStringLiteral("ftp.example.org");
    local[1].protocol = 1;
    web->SetLocalForwards(local, 2);
    portforward remote[1];
    remote[0].local = 5900;
    remote[0].remote = 5901;
    remote[0].remotehost = QStringLiteral("localhost");
    web->SetRemoteForwards(remote, 1);
    _conprofile *serial = cvtest::AddChildProfile(root, "Console");
    serial->protocol = Protocols::Serial;
    serial->serialport = QStringLiteral("/dev/ttyS0");
    serial->baudrate = 115200;
    _conprofile *telnet = cvtest::AddChildProfile(root, "Télnet ümlaut");
    telnet->protocol = Protocols::Telnet;
    telnet->host = QStringLiteral("bbs.example.org");
    telnet->port = 23;
    return root;
}

// What the program writes at its first start: the root "Default" alone.
_conprofile *FreshTree()
{
    return NewProfile(true);
}

// Every login-script pair in use, some hidden, and the texts a record may
// leave out present (answer-back, terminal type, serial port, SCP folders).
_conprofile *LoginScriptTree()
{
    _conprofile *root = NewProfile(true);
    _conprofile *p = cvtest::AddChildProfile(root, "script");
    p->host = QStringLiteral("script.example.org");
    p->username = QStringLiteral("admin");
    p->password = QStringLiteral("s3cret");
    p->windowtitle = QStringLiteral("%h (%u)");
    p->statusbar = QStringLiteral("%v|%c");
    p->answerback = QStringLiteral("vt100\\r");
    p->termtypestring = QStringLiteral("xterm-256color");
    p->flags2 |= ProfileFlag2::CustomTermType;
    p->serialport = QStringLiteral("/dev/ttyUSB0");
    p->beepsound = QStringLiteral("/usr/share/sounds/bell.wav");
    p->scplocpath = QStringLiteral("/home/user/Downloads");
    p->scprempath = QStringLiteral("/var/www");
    for (int i = 0; i < LoginScriptPairs; ++i) {
        p->waitfor[size_t(i)] = QStringLiteral("prompt %1> ").arg(i);
        p->thensend[size_t(i)] = QStringLiteral("answer %1\\n").arg(i);
        p->hiddenthensend[size_t(i)] = uint8_t(i % 3 == 0);
    }
    p->keepalives = 0;
    p->flags |= ProfileFlag::NoKeepalives | ProfileFlag::UTF8;
    p->sshver = 2;
    p->authtype = 3;
    p->ssh2keyid = 7;
    p->colourscheme = 3;
    p->inputscheme = 2;
    p->icon = 5;
    p->connectcount = 42;
    // A script that stops early: an absent pair ends the list.
    _conprofile *shortScript = cvtest::AddChildProfile(root, "short script");
    shortScript->waitfor[0] = QStringLiteral("login: ");
    shortScript->thensend[0] = QStringLiteral("");
    shortScript->answerback = QStringLiteral("");
    return root;
}

// Forwarded ports of each kind, with and without comments and hosts.
_conprofile *ForwardsTree()
{
    _conprofile *root = NewProfile(true);
    _conprofile *p = cvtest::AddChildProfile(root, "tunnels");
    p->host = QStringLiteral("gateway.example.org");
    std::vector<portforward> local(12), remote(5);
    for (size_t i = 0; i < local.size(); ++i) {
        local[i].local = uint16_t(8000 + i);
        local[i].remote = uint16_t(i % 2 ? 21 : 80);
        local[i].remotehost = i % 3 ? QStringLiteral("host%1.intranet").arg(i) : QString();
        local[i].comment = i % 4 ? QStringLiteral("ü port %1").arg(i) : QString();
        local[i].protocol = i % 2;
    }
    for (size_t i = 0; i < remote.size(); ++i) {
        remote[i].local = uint16_t(9000 + i);
        remote[i].remote = uint16_t(i ? 22 : 21);
        remote[i].remotehost = QStringLiteral("127.0.0.1");
        remote[i].protocol = i == 0;
    }
    p->SetLocalForwards(local.data(), uint32_t(local.size()));
    p->SetRemoteForwards(remote.data(), uint32_t(remote.size()));
    return root;
}

// Folders inside folders, with siblings at each level: every link form.
_conprofile *NestedTree()
{
    _conprofile *root = NewProfile(true);
    _conprofile *level = root;
    for (int depth = 0; depth < 5; ++depth) {
        const QByteArray name = "level " + QByteArray::number(depth);
        _conprofile *folder = cvtest::AddChildProfile(level, name.constData());
        folder->flags |= ProfileFlag::Expanded;
        _conprofile *leaf = cvtest::AddChildProfile(level, (name + " host").constData());
        leaf->host = QStringLiteral("h%1.example.org").arg(depth);
        leaf->protocol = depth % 4;
        level = folder;
    }
    cvtest::AddChildProfile(level, "deepest");
    return root;
}

// The tree as the profiles file holds it: the deciphered content (mode byte
// even) and, when asked, the whole encrypted file (mode byte odd).
bool SaveProfileSeeds(Interactor *ui, const QString &out, const char *suffix, _conprofile *root, bool encrypted)
{
    if (!SaveProfiles(ui, root, root)) {
        std::fprintf(stderr, "SaveProfiles failed\n");
        return false;
    }
    const QString name = QString::fromLatin1(suffix);
    if (encrypted)
        Write(out + "/Profiles/encrypted" + name, QByteArray(1, '\x01') + ReadAll(ProfilesFilePath()));
    CFILE *stream = cfopen(ProfilesFilePath(), "rb", QStringLiteral("fuzz"));
    if (!stream)
        return false;
    QByteArray content(qsizetype(cflength(stream)), '\0');
    cfread(content.data(), 1, size_t(content.size()), stream);
    cfclose(stream);
    Write(out + "/Profiles/plain" + name, QByteArray(1, '\x00') + content);
    return true;
}

// The window's stored place, state and toolbar layout in the Windowlayout
// target's form.
bool WriteWindowLayoutSeed(const QString &path)
{
    static const char *const names[] = {"MainWindowTop",   "MainWindowHeight", "MainWindowLeft",
                                        "MainWindowWidth", "MainWindowState",  "MainWindowFullScreen"};
    platform::Registry &store = platform::Registry::CurrentUser();
    QByteArray seed(25, '\0');
    for (int i = 0; i < 6; ++i) {
        const auto value = store.ReadDWord(QString::fromLatin1(platform::ProductKey), QLatin1String(names[i]));
        if (!value)
            continue;
        seed[0] = char(seed[0] | 1 << i);
        for (int b = 0; b < 4; ++b)
            seed[1 + 4 * i + b] = char(*value >> (8 * b));
    }
    const auto layout = store.ReadBinary(QString::fromLatin1(TMainForm::ToolbarsKey), QStringLiteral("Layout"));
    if (!layout) {
        std::fprintf(stderr, "no toolbar layout\n");
        return false;
    }
    seed[0] = char(seed[0] | 0x40);
    Write(path, seed + *layout);
    return true;
}

QByteArray LengthPrefixed(uint8_t mode, const QByteArray &privateFile, const QByteArray &publicFile)
{
    QByteArray seed(1, char(mode));
    seed.append(char(privateFile.size() >> 8));
    seed.append(char(privateFile.size() & 0xFF));
    return seed + privateFile + publicFile;
}

// A key pair in the older own format: the private exponent enciphered with
// Blowfish (ECB) under the MD5 of "fuzzpass", after a check block (r0 r1 r0
// r1 r2 r3 r4 r5) and before one byte the reader skips; the public line
// "bits e n comment" in the ".pub" beside it.
void OldOwnKeySeeds(const QString &out)
{
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    EVP_PKEY *key = nullptr;
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    // An exponent of whole blocks: the format keeps no length of its own.
    do {
        EVP_PKEY_free(key);
        BN_free(n);
        BN_free(e);
        BN_clear_free(d);
        n = e = d = nullptr;
        key = EVP_RSA_gen(1024);
        if (!key || !EVP_PKEY_get_bn_param(key, "n", &n) || !EVP_PKEY_get_bn_param(key, "e", &e) ||
            !EVP_PKEY_get_bn_param(key, "d", &d))
            std::exit(1);
    } while (BN_num_bytes(d) % 8 != 0);
    QByteArray plain(8, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(plain.data()), 8);
    plain[2] = plain[0];
    plain[3] = plain[1];
    QByteArray exponent(BN_num_bytes(d), '\0');
    BN_bn2bin(d, reinterpret_cast<unsigned char *>(exponent.data()));
    plain += exponent;
    char *nText = BN_bn2dec(n), *eText = BN_bn2dec(e);
    const QByteArray publicLine = QByteArray("1024 ") + eText + " " + nText + " old own key\r\n";
    OPENSSL_free(nText);
    OPENSSL_free(eText);
    BN_free(n);
    BN_free(e);
    BN_clear_free(d);
    EVP_PKEY_free(key);
    unsigned char md5[16];
    const QByteArray pass("fuzzpass");
    EVP_Digest(pass.constData(), size_t(pass.size()), md5, nullptr, EVP_md5(), nullptr);
    EVP_CIPHER *bf = EVP_CIPHER_fetch(nullptr, "BF-ECB", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    QByteArray privateFile(plain.size() + 8, '\0');
    int length = 0;
    if (!bf || !ctx || !EVP_EncryptInit_ex(ctx, bf, nullptr, md5, nullptr) || !EVP_CIPHER_CTX_set_padding(ctx, 0) ||
        !EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(privateFile.data()), &length,
                           reinterpret_cast<const unsigned char *>(plain.constData()), int(plain.size())))
        std::exit(1);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(bf);
    privateFile.truncate(length);
    privateFile.append('\0');
    // SSH-1 type, ".cvk", public file named, bit count stored, public file.
    Write(out + "/Keyfiledisk/old-own", LengthPrefixed(0x01 | 0x08 | 0x20 | 0x40 | 0x80, privateFile, publicLine));
    // Found beside the private file, and loaded as a new key pair is.
    Write(out + "/Keyfiledisk/old-own-beside", LengthPrefixed(0x01 | 0x04 | 0x80, privateFile, publicLine));
    // The in-memory target's older own format reader.
    Write(out + "/Keyfiles/old-own", QByteArray(1, '\x06') + privateFile);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz-make-seeds <corpus folder>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toLocal8Bit());
    cvtest::QuietInteractor ui(nullptr, ID::OK);

    _conprofile *root = SampleTree();
    const QByteArray xml = ProfilesXmlDocument(root->firstchild);
    Write(out + "/ProfilesXml/export", xml);

    // The profiles file under the pass phrase the Profiles target opens with,
    // for trees that use each part of a record.
    SetProfilesPassword(QStringLiteral("fuzz"));
    if (!SaveProfileSeeds(&ui, out, "", root, true))
        return 1;
    FreeProfiles(root);
    const std::pair<const char *, _conprofile *> trees[] = {
        {"-fresh", FreshTree()}, {"-login-script", LoginScriptTree()}, {"-forwards", ForwardsTree()},
        {"-nested", NestedTree()}};
    for (const auto &[suffix, tree] : trees) {
        if (!SaveProfileSeeds(&ui, out, suffix, tree, !std::strcmp(suffix, "-fresh")))
            return 1;
        FreeProfiles(tree);
    }

    // Colour and keyboard schemes as their editors save them.
    platform::Registry store(home.path() + "/registry.json");
    ColourSchemeList colours;
    colours.Load(store);
    colours.At(colours.Add(0)).name = QStringLiteral("Solarised");
    colours.At(colours.Add(0)).colours[3] = 0x123456;
    colours.Save(store);
    InputSchemeList inputs;
    inputs.Load(store);
    const int scheme = inputs.AddScheme(QStringLiteral("Emacs"));
    keymapping text;
    text.FromKey = 0x70;
    text.FromShift = 0x1;
    text.Type = 1;
    text.ToText = QStringLiteral("ls -l\\r\\x41\\u00e9");
    keymapping key;
    key.FromKey = 0x25;
    key.FromShift = 0x8 | 0x2;
    key.ToKey = 0x24;
    inputs.At(scheme).mappings = {text, key};
    inputs.At(0).mappings = {key};
    inputs.Save(store);
    Write(out + "/Localfiles/registry-schemes", QByteArray(1, '\x01') + ReadAll(store.FilePath()));

    // The options and the algorithm preferences as their dialogs save them,
    // as the whole settings file the Settings target's reader 4 takes.
    platform::Registry settings(home.path() + "/settings.json");
    Options &options = Options::Get();
    options.LogPath = QStringLiteral("%p/logs/%h-%y%m%d%n.log");
    options.SocksProxy = QStringLiteral("socks.example.org");
    options.SocksPassword = QStringLiteral("secret");
    options.Save(settings);
    SSHOptions preferences(settings);
    std::swap(preferences.ssh2Ciphers.position[0], preferences.ssh2Ciphers.position[15]);
    preferences.ssh2MACs.enabled[1] = 0;
    preferences.Save();
    Write(out + "/Settings/store-written", QByteArray(1, '\x04') + ReadAll(settings.FilePath()));

    // The quick-connect history as the dialog saves it, with the dialog's
    // place, as the whole settings file (the Quickconnect target's mode bit
    // 0, connecting to the host the dialog chose).
    {
        platform::Registry store(home.path() + "/history.json");
        std::vector<QuickConnectMruEntry> history(3);
        history[0].host = QStringLiteral("shell.example.org");
        history[0].port = 2222;
        history[0].terminal = 2;
        history[0].utf8 = true;
        history[1].host = QStringLiteral("bbs.example.org");
        history[1].port = 23;
        history[1].protocol = 0;
        history[1].noSocks = true;
        history[2].host = QStringLiteral("console");
        history[2].protocol = 2;
        history[2].serialPort = QStringLiteral("/dev/ttyS0");
        if (!SaveQuickConnectHistory(history, store) ||
            !store.WriteDWord(QString::fromLatin1(platform::ProductKey), QStringLiteral("QuickConnectTop"), 180) ||
            !store.WriteDWord(QString::fromLatin1(platform::ProductKey), QStringLiteral("QuickConnectLeft"), 240))
            return 1;
        Write(out + "/Quickconnect/store-written", QByteArray(1, '\x09') + ReadAll(store.FilePath()));
    }

    // Background pictures as an image program writes them: BMP at each
    // depth, and the other formats a picture file may hold; one far wider
    // than the window. The Backgroundimage target's first byte: the file's
    // suffix (0 ".bmp", 1 ".png", 2 none, 3 ".jpg") and the window sizes.
    {
        QImage picture(16, 12, QImage::Format_ARGB32);
        QPainter painter(&picture);
        painter.fillRect(picture.rect(), QColor(20, 40, 160, 200));
        painter.setPen(Qt::yellow);
        painter.drawEllipse(2, 2, 11, 7);
        painter.end();
        const struct {
            const char *name;
            QImage::Format format;
            const char *type;
            uint8_t mode;
        } pictures[] = {
            {"bmp-1bit", QImage::Format_Mono, "BMP", 0x00},   {"bmp-8bit", QImage::Format_Indexed8, "BMP", 0x04},
            {"bmp-24bit", QImage::Format_RGB32, "BMP", 0x28}, {"png", QImage::Format_ARGB32, "PNG", 0x01},
            {"png-gray", QImage::Format_Grayscale8, "PNG", 0x21}, {"jpeg", QImage::Format_RGB32, "JPEG", 0x03},
            {"ico", QImage::Format_ARGB32, "ICO", 0x02},      {"ppm", QImage::Format_RGB32, "PPM", 0x02},
            {"xpm", QImage::Format_Indexed8, "XPM", 0x02},    {"xbm", QImage::Format_Mono, "XBM", 0x02},
        };
        for (const auto &p : pictures) {
            QByteArray file;
            QBuffer buffer(&file);
            buffer.open(QIODevice::WriteOnly);
            if (!picture.convertToFormat(p.format).save(&buffer, p.type)) {
                std::fprintf(stderr, "cannot write a %s picture\n", p.type);
                return 1;
            }
            Write(out + "/Backgroundimage/" + p.name, QByteArray(1, char(p.mode)) + file);
        }
        QImage wide(3000, 2, QImage::Format_Mono);
        wide.fill(1);
        QByteArray file;
        QBuffer buffer(&file);
        buffer.open(QIODevice::WriteOnly);
        if (!wide.save(&buffer, "BMP"))
            return 1;
        Write(out + "/Backgroundimage/bmp-wider-than-window", QByteArray(1, '\x00') + file);
    }

    OldOwnKeySeeds(out);

    // The proxy credentials file as the update checker stores it.
    if (!Updatecheck::WriteCredentials({QStringLiteral("proxyuser"), QStringLiteral("p\u00e4ss")})) {
        std::fprintf(stderr, "WriteCredentials failed\n");
        return 1;
    }
    Write(out + "/Proxycreds/stored", QByteArray(1, '\x01') + ReadAll(Updatecheck::CredentialsPath()));

    // The main window's place, state and toolbar layout as it writes them
    // when it closes: its first showing (maximised, as nothing is stored),
    // then placed by the user, maximised, with its bars hidden and in full
    // screen (each showing starts from what the one before stored); each
    // in the Windowlayout target's form (the first byte the values present,
    // 0x40 the layout; the six values; the layout).
    const std::pair<const char *, std::function<void(TMainForm &)>> showings[] = {
        {"written-first", [](TMainForm &) {}},
        {"written-placed",
         [](TMainForm &form) {
             form.setWindowState(Qt::WindowNoState);
             form.setGeometry(40, 60, 700, 480);
         }},
        {"written-maximised", [](TMainForm &form) { form.setWindowState(Qt::WindowMaximized); }},
        {"written-bars-hidden",
         [](TMainForm &form) {
             form.MainToolbar->hide();
             form.WindowSwitchBar->hide();
         }},
        {"written-fullscreen", [](TMainForm &form) { form.ViewFullScreenItemClick(); }},
    };
    for (const auto &[name, change] : showings) {
        {
            TMainForm form;
            form.show();
            QApplication::processEvents();
            change(form);
            QApplication::processEvents();
            form.close();
        }
        QApplication::processEvents();
        if (!WriteWindowLayoutSeed(out + "/Windowlayout/" + name))
            return 1;
    }
    return 0;
}
