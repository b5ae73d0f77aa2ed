#include "session/Termtypexterm.h"

xterm::xterm(TermWindow *window, const _conprofile *profile)
{
    Init(window, profile);
}

void xterm::Start(bool fresh, int scrollback, bool newline, int inheritedLastColumn, int inheritedLastRow,
                  const uint16_t *characters, const uint8_t *renditions, const uint8_t *colours8,
                  const uint16_t *colours16, int cursorColumn, int cursorRow, int unused, bool pfKeysOnKeypad,
                  int extraHeight, int lastRow, int lastColumn, size_t inheritedCells)
{
    // A restart keeps an inherited size unless it is the other family's default.
    AllocateBuffers(fresh, scrollback, newline, inheritedLastColumn, inheritedLastRow, characters, renditions,
                    colours8, colours16, cursorColumn, cursorRow, unused, pfKeysOnKeypad, extraHeight,
                    lastRow ? lastRow : 24, lastRow ? lastRow : 23, lastColumn ? lastColumn : 79,
                    inheritedCells);
}
