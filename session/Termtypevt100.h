// The "vt100" terminal type: 24 rows by default.
#pragma once

#include "session/TermVT100esque.h"

class vt100 : public vt100base {
public:
    vt100(TermWindow *window, const _conprofile *profile);

    void Start(const TermStart &start) override;
    const char *GetTerminalName() const override { return "vt100"; }
    int GetDefaultRows() const override { return 24; }
};
