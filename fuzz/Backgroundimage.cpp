// The background image file (the options' BGImage) into the main window:
// loaded as the options dialog has it loaded, centred in the window's
// client area and painted there, at two window sizes. The first byte picks
// the file's name (bits 0-1: ".bmp", as the dialog's browser offers,
// ".png", no suffix, ".jpg"; what the file holds decides how it is read)
// and the window sizes (bits 2-7); the rest is the file. Runs on the
// offscreen platform.
#include "FuzzSupport.h"

#include "ui/frmMain.h"

#include <QApplication>
#include <QFile>
#include <QMdiArea>
#include <QPixmap>

#include <cstdint>
#include <cstdlib>

namespace {

QApplication *app = nullptr;
TMainForm *form = nullptr;

void Paint(int width, int height)
{
    form->resize(width, height);
    QApplication::processEvents();
    // Painted as the screen would be, into a picture of the client area.
    const QPixmap shown = form->MdiArea()->viewport()->grab();
    if (shown.isNull())
        std::abort();
}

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
    // One window for the run: it loads its image anew for each input, as it
    // does whenever the options change.
    form = new TMainForm;
    form->show();
    QApplication::processEvents();
    std::atexit([] {
        delete form;
        form = nullptr;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const char *const suffixes[] = {".bmp", ".png", "", ".jpg"};
    const QString path = cvfuzz::TempFolder() + QStringLiteral("/background") + QLatin1String(suffixes[data[0] & 3]);
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(reinterpret_cast<const char *>(data + 1), qint64(size - 1)) != qint64(size - 1))
            return 0;
    }
    // Sizes from small (the picture overhangs the client area) to large.
    const int first = 120 + (data[0] >> 2 & 7) * 110;
    const int second = 120 + (data[0] >> 5) * 150;
    form->SetBackgroundImage(path);
    Paint(first, second);
    Paint(second, first);
    form->SetBackgroundImage(QString());
    QFile::remove(path);
    return 0;
}
