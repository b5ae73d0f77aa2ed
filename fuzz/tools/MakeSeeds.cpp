// Writes the fuzz targets' seeds that come from the program's own writers:
// an exported profiles XML, the profiles file (plain and encrypted), and a
// settings store holding colour and keyboard schemes. Built with the fuzz
// targets as fuzz-make-seeds; run as `fuzz-make-seeds <fuzz/corpus>`. Each
// seed starts with the mode byte its target expects.
#include "core/Profile.h"
#include "core/Profiles.h"
#include "core/ProfilesXml.h"
#include "core/cstdio.h"
#include "platform/Registry.h"
#include "session/Colourschemes.h"
#include "session/Inputschemes.h"
#include "tests/support/ProfileTrees.h"
#include "tests/support/QuietInteractor.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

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

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz-make-seeds <corpus folder>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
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
    return 0;
}
