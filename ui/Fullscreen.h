// Full screen with the menu strip that slides in over the workspace, and
// the snapping of moved MDI children. Their operations are the main
// window's.
#pragma once

#include <QRect>
#include <QSize>

#include <vector>

// The pure rules of snapping a moved MDI child (client coordinates): the
// client's edges first, then the first other child whose edge lies within
// 10 pixels, each direction on its own.
QRect SnapMdiRect(const QRect &proposed, const QSize &client, const std::vector<QRect> &others);
