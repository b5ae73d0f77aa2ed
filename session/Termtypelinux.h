// The "linux" terminal type: 25 rows by default.
#pragma once

#include "session/TermVT100esque.h"

// The GNU dialects predefine "linux" as a macro; the class keeps its name.
#ifdef linux
#undef linux
#endif

class linux : public vt100base {
public:
    linux(TermWindow *window, const _conprofile *profile);

    void Start(bool fresh, int scrollback, bool newline, int inheritedLastColumn, int inheritedLastRow,
               const uint16_t *characters, const uint8_t *renditions, const uint8_t *colours8,
               const uint16_t *colours16, int cursorColumn, int cursorRow, int unused, bool pfKeysOnKeypad,
               int extraHeight, int lastRow, int lastColumn, size_t inheritedCells = SIZE_MAX) override;
    const char *GetTerminalName() const override { return "linux"; }
    int GetDefaultRows() const override { return 25; }
};
