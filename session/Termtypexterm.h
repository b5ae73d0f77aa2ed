// The "xterm" terminal type: 24 rows by default and 256 colours.
#pragma once

#include "session/TermVT100esque.h"

class xterm : public vt100base {
public:
    xterm(TermWindow *window, const _conprofile *profile);

    void Start(bool fresh, int scrollback, bool newline, int inheritedLastColumn, int inheritedLastRow,
               const uint16_t *characters, const uint8_t *renditions, const uint8_t *colours8,
               const uint16_t *colours16, int cursorColumn, int cursorRow, int unused, bool pfKeysOnKeypad,
               int extraHeight, int lastRow, int lastColumn, size_t inheritedCells = SIZE_MAX) override;
    const char *GetTerminalName() const override { return "xterm"; }
    int GetDefaultRows() const override { return 24; }
    bool Supports256Colours() const override { return true; }
};
