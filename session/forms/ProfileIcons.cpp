/*
 * Maps a profile's icon number to one of the application style's standard icons through a fixed
 * table.
 */
#include "session/forms/ProfileIcons.h"

#include <QApplication>
#include <QStyle>

#include <array>

namespace {

// A new entry goes at the end, with the array size raised to match.
constexpr std::array<QStyle::StandardPixmap, 16> Images = {
    QStyle::SP_ComputerIcon,        QStyle::SP_DirIcon,           QStyle::SP_MessageBoxCritical,
    QStyle::SP_MessageBoxWarning,   QStyle::SP_DriveNetIcon,      QStyle::SP_DriveHDIcon,
    QStyle::SP_DesktopIcon,         QStyle::SP_DirHomeIcon,       QStyle::SP_DriveCDIcon,
    QStyle::SP_FileIcon,            QStyle::SP_DirOpenIcon,       QStyle::SP_FileDialogDetailedView,
    QStyle::SP_MessageBoxInformation, QStyle::SP_MessageBoxQuestion, QStyle::SP_TrashIcon,
    QStyle::SP_DriveFDIcon,
};

} // namespace

int ProfileIconCount()
{
    return int(Images.size());
}

QIcon ProfileIcon(int index)
{
    // Checked before the cast to size_t, which would turn -1 into a huge index; 16 also becomes 0.
    if (index < 0 || index >= ProfileIconCount())
        index = 0;
    return QApplication::style()->standardIcon(Images[size_t(index)]);
}
