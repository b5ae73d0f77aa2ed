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

    void Start(const TermStart &start) override;
    const char *GetTerminalName() const override { return "linux"; }
    int GetDefaultRows() const override { return 25; }
};
