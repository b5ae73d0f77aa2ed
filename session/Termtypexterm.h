// The "xterm" terminal type: 24 rows by default and 256 colours.
#pragma once

#include "session/TermVT100esque.h"

class xterm : public vt100base {
public:
    xterm(TermWindow *window, const _conprofile *profile);

    void Start(const TermStart &start) override;
    const char *GetTerminalName() const override { return "xterm"; }
    int GetDefaultRows() const override { return 24; }
    bool Supports256Colours() const override { return true; }
};
