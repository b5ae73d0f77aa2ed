// Writes the fuzz targets' seeds that come from the program's own writers:
// an exported profiles XML, the profiles file (plain and encrypted), and a
// settings store holding colour and keyboard schemes, a settings store with
// the options and algorithm preferences, a key pair in the older own format,
// the stored proxy credentials file and the main window's toolbar layout.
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
#include "ui/frmMain.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <openssl/bn.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>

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

    // The profiles file under the pass phrase the Profiles target opens with.
    SetProfilesPassword(QStringLiteral("fuzz"));
    if (!SaveProfiles(&ui, root, root)) {
        std::fprintf(stderr, "SaveProfiles failed\n");
        return 1;
    }
    const QByteArray file = ReadAll(ProfilesFilePath());
    Write(out + "/Profiles/encrypted", QByteArray(1, '\x01') + file);
    CFILE *stream = cfopen(ProfilesFilePath(), "rb", QStringLiteral("fuzz"));
    if (!stream)
        return 1;
    QByteArray content(qsizetype(cflength(stream)), '\0');
    cfread(content.data(), 1, size_t(content.size()), stream);
    cfclose(stream);
    Write(out + "/Profiles/plain", QByteArray(1, '\x00') + content);
    FreeProfiles(root);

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

    OldOwnKeySeeds(out);

    // The proxy credentials file as the update checker stores it.
    if (!Updatecheck::WriteCredentials({QStringLiteral("proxyuser"), QStringLiteral("p\u00e4ss")})) {
        std::fprintf(stderr, "WriteCredentials failed\n");
        return 1;
    }
    Write(out + "/Proxycreds/stored", QByteArray(1, '\x01') + ReadAll(Updatecheck::CredentialsPath()));

    // The main window's toolbar layout after a showing and a close.
    {
        TMainForm form;
        form.show();
        QApplication::processEvents();
        form.close();
    }
    const auto layout = platform::Registry::CurrentUser().ReadBinary(QString::fromLatin1(TMainForm::ToolbarsKey),
                                                                     QStringLiteral("Layout"));
    if (!layout) {
        std::fprintf(stderr, "no toolbar layout\n");
        return 1;
    }
    QByteArray place(25, '\0');
    place[0] = char(0x7F);
    const uint32_t values[] = {100, 300, 120, 500, 0, 0};
    for (int i = 0; i < 6; ++i)
        for (int b = 0; b < 4; ++b)
            place[1 + 4 * i + b] = char(values[i] >> (8 * b));
    Write(out + "/Windowlayout/toolbar-layout", place + *layout);
    return 0;
}
