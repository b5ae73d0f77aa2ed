// The main window's stored layout into the main window at its first
// showing: its place and state (MainWindowTop, -Height, -Left, -Width,
// -State, -FullScreen) and the toolbar layout, then its close, which
// writes them back. The first byte says which of the six values are
// stored (bit i for the i-th); the next 24 bytes are the six values
// (little-endian); the rest is the toolbar layout, stored without the
// digest a layout the window wrote carries, so it must be left unused.
// Runs on the offscreen platform.
#include "FuzzSupport.h"

#include "platform/Registry.h"
#include "ui/frmMain.h"

#include <QApplication>

#include <cstdint>
#include <cstdlib>

namespace {

QApplication *app = nullptr;

} // namespace

// Font matching keeps a pattern fontconfig never frees (third-party code);
// the CUPS print plugin keeps one allocation, as in the window tests.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libcupsprintersupport.so\n";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    cvfuzz::PrivateSettings();
    setenv("HOME", cvfuzz::TempFolder().toLocal8Bit().constData(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app = new QApplication(*argc, *argv);
    cvfuzz::KeepPooledThreadsStill();
    // The first window loads the fonts and the platform's caches for good;
    // that is done here, not counted against the first input.
    {
        TMainForm form;
        form.show();
        QApplication::processEvents();
        form.close();
    }
    QApplication::processEvents();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 25)
        return 0;
    static const char *const names[] = {"MainWindowTop",   "MainWindowHeight", "MainWindowLeft",
                                        "MainWindowWidth", "MainWindowState",  "MainWindowFullScreen"};
    const QString product = QString::fromLatin1(platform::ProductKey);
    const QString toolbars = QString::fromLatin1(TMainForm::ToolbarsKey);
    platform::Registry &store = platform::Registry::CurrentUser();
    store.Apply([&] {
        store.DeleteKey(product);
        store.CreateKey(product);
        for (int i = 0; i < 6; ++i) {
            if (!(data[0] >> i & 1))
                continue;
            const uint8_t *v = data + 1 + 4 * i;
            const uint32_t value =
                uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16 | uint32_t(v[3]) << 24;
            store.WriteDWord(product, QLatin1String(names[i]), value);
        }
        if (data[0] & 0x40)
            store.WriteBinary(toolbars, QStringLiteral("Layout"),
                              QByteArray(reinterpret_cast<const char *>(data + 25), qsizetype(size - 25)));
    });
    {
        TMainForm form;
        form.show();
        QApplication::processEvents();
        form.close();
    }
    QApplication::processEvents();
    return 0;
}
