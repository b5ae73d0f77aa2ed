// The byte parser of the VT100-family emulator: the state machine over
// escape sequences, control sequences with their parameters and operating
// system commands, and the UTF-8 decoder. It changes nothing on the screen:
// each byte gives at most one complete event, which the emulator carries out.
//
// Every sequence is taken whole, as ECMA-48 frames it, so that none of its
// bytes is ever shown: a control sequence runs from CSI through its final
// byte (0x40-0x7E), over parameter bytes (0x30-0x3F) and intermediates
// (0x20-0x2F); one with an intermediate, a sub-parameter or a marker other
// than a leading "?" is nothing here and gives no event, save the soft
// reset CSI ! p. Escape sequences
// with intermediates run to their final byte likewise. Device control,
// privacy message and application program strings (ESC P, ESC ^, ESC _)
// and operating system commands not understood run to the string
// terminator (ESC \, or BEL for a command) and give nothing; none of them
// is kept, so a long one costs no memory. The C0 controls inside a string
// or an operating system command belong to it and are not carried out.
// CAN and SUB end any sequence.
#pragma once

#include <QByteArray>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <endian.h>

class TermParser {
public:
    enum class Event : uint8_t {
        None,
        Print,        // code: a character to show
        Control,      // byte: a C0 control other than ESC
        Escape,       // byte: the final of ESC and one byte (structure bytes are the parser's own)
        CSI,          // byte: the final; Param, ParamCount, IsPrivate give the rest
        LineSize,     // byte: the byte after ESC #
        Designate,    // code: the slot 0-2, byte: the final of ESC ( ) *
        VT52Address,  // code: row, byte: column (both with 32 taken off)
        SetPalette,   // byte: palette index, code: 0x00BBGGRR
        ResetPalette, // ESC ] R
        SoftReset,    // CSI ! p
    };
    struct Step {
        Event event = Event::None;
        // Broken UTF-8 sequences ended by this byte, each shown as U+FFFD
        // before the event.
        uint8_t invalid = 0;
        uint8_t byte = 0;
        uint32_t code = 0;
    };

    Step Feed(uint8_t byte);
    // Decodes the longest run of whole printable characters at the start of
    // data (in the ground state, no sequence open) into out, up to capacity:
    // it stops before controls, broken UTF-8, an incomplete character at the
    // end and characters outside the basic plane or among the combining
    // accents. Returns the bytes consumed; count receives the characters.
    size_t DecodeRun(const uint8_t *data, size_t length, char16_t *out, size_t capacity, size_t &count) const;

    // A whole control sequence at the start of data (ESC [, an optional
    // "?", numbers and ";", a final), idle parser: returns the bytes it
    // took, with the CSI event in step, or 0 when the sequence is cut off or
    // holds anything else; the byte path then takes it from its ESC.
    size_t ScanCSI(const uint8_t *data, size_t length, Step &step);
    // ESC [ row ; column H with one or two digits in each number, the cursor
    // addressing of full-screen redraws, idle parser: returns the bytes it
    // took, with the two parameters in place as ScanCSI leaves them, or 0
    // for anything else. Reads 8 bytes; shorter data gives 0.
    size_t ScanCursorPosition(const uint8_t *data, size_t length);

    void SetUTF8(bool on) { utf8_ = on; }
    bool IsUTF8() const { return utf8_; }
    // In the ground state with no UTF-8 character half read: plain text may
    // take the fast path.
    bool IsIdle() const { return state_ == State::Ground && utf8Need_ == 0; }
    // Back to the ground state, no character half read.
    void Reset();
    void AbandonUtf8() { utf8Need_ = 0; }

    static constexpr int MaxParams = 16;
    // Parameters after the last one given are 0.
    uint32_t Param(int i) const { return i <= paramIndex_ && i < MaxParams ? params_[size_t(i)] : 0; }
    int ParamCount() const { return paramIndex_ < MaxParams ? paramIndex_ + 1 : MaxParams; }
    const uint32_t *Params() const { return params_.data(); }
    // The first parameter with 0 read as 1.
    int64_t CountParam() const { return Param(0) ? int64_t(Param(0)) : 1; }
    // The sequence opened with "?" (a DEC private function).
    bool IsPrivate() const { return privateFlag_; }
    // The text of the last OSC 0, 1 or 2 (at most 256 bytes).
    const QByteArray &Title() const { return title_; }

private:
    enum class State : uint8_t {
        Ground, Escape, CSI, OSCStart, OSCPalette, G0, G1, LineSize, VT52Address, G2, OSCTitle, OSCColour,
        EscapeIntermediate, // ESC and intermediates, to the final byte
        CommandString,      // an operating system command not understood, to BEL or ST
        ControlString,      // DCS, PM or APC, to ST
    };
    Step Utf8Byte(uint8_t byte, uint8_t invalid);
    void TitleByte(uint8_t byte);
    void EscapeByte(uint8_t byte, Step &step);
    void CSIByte(uint8_t byte, Step &step);
    void OSCStartByte(uint8_t byte, Step &step);
    Step OSCByte(uint8_t byte);

    State state_ = State::Ground;
    std::array<uint32_t, MaxParams> params_{};
    int paramIndex_ = 0; // may reach MaxParams: the surplus is ignored
    bool privateFlag_ = false;
    bool csiFresh_ = false;        // no parameter byte yet: "?" may still mark it private
    bool csiIntermediate_ = false; // an intermediate came: only intermediates and the final may follow
    uint8_t csiIntermediateByte_ = 0; // the intermediate when there is one only, else 0
    bool csiIgnore_ = false;       // a form not understood: consumed without event
    int vt52Row_ = -1;
    int oscIndex_ = 0;
    int oscPhase_ = 0;
    std::array<uint32_t, 3> oscRGB_{};
    int oscComponent_ = 0;
    int oscDigits_ = 0;
    std::array<uint8_t, 7> linuxPalette_{};
    int linuxPaletteCount_ = 0;
    QByteArray title_;

    bool utf8_ = false;
    int utf8Need_ = 0;
    uint32_t utf8Code_ = 0;
    uint32_t utf8Min_ = 0;
};

inline size_t TermParser::ScanCursorPosition(const uint8_t *data, size_t length)
{
    if (length < 8)
        return 0;
    // The final byte comes 4 to 6 bytes after the bracket: other sequences
    // (the pens of coloured output) are turned away by one test of those
    // three bytes at once (a zero byte where one is an H).
    uint64_t first8;
    std::memcpy(&first8, data, 8);
    const uint32_t h = (uint32_t(le64toh(first8) >> 40) & 0xFFFFFFu) ^ 0x484848u;
    if (((h - 0x010101u) & ~h & 0x808080u) == 0)
        return 0;
    // A number's second digit goes in without a branch, as in ScanCSI.
    auto number = [data](size_t &i, uint32_t &value) {
        const uint32_t first = uint32_t(data[i]) - '0';
        const uint32_t next = uint32_t(data[i + 1]) - '0';
        const uint32_t second = next <= 9;
        const uint32_t take = 0 - second; // all ones for a second digit
        value = ((first * 10 + next) & take) | (first & ~take);
        i += 1 + second;
        return first <= 9;
    };
    size_t i = 2;
    uint32_t row = 0, column = 0;
    if (!number(i, row) || data[i] != ';')
        return 0;
    ++i;
    if (!number(i, column) || data[i] != 'H')
        return 0;
    params_[0] = row;
    params_[1] = column;
    paramIndex_ = 1;
    privateFlag_ = false;
    return i + 1;
}

// In the header: the emulator calls it for every control sequence of a
// stream, and a call costs about as much as a short scan.
inline size_t TermParser::ScanCSI(const uint8_t *data, size_t length, Step &step)
{
    // The parameters go straight into place, those after the last one
    // left as they were (Param reads them as 0): when the scan gives up,
    // the byte path starts the sequence again and clears them first.
    paramIndex_ = 0;
    size_t i = 2;
    privateFlag_ = length > 2 && data[2] == '?';
    i += privateFlag_;
    // The parameter being read stays in a register until its end.
    uint32_t value = 0;
    for (; i < length; ++i) {
        const uint8_t b = data[i];
        if (b >= '0' && b <= '9') {
            uint64_t v = uint64_t(value) * 10 + (b - '0');
            // A second digit goes in the same step without a branch: how
            // many digits a parameter has changes from one sequence to the
            // next (a row of 7, then 12), and a branch on it mispredicts.
            if (i + 1 < length) {
                const uint32_t next = uint32_t(data[i + 1]) - '0';
                const uint64_t second = next <= 9;
                const uint64_t take = 0 - second; // all ones for a second digit
                v = ((v * 10 + next) & take) | (v & ~take);
                i += second;
            }
            value = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v);
        } else if (b == ';') {
            if (paramIndex_ < MaxParams)
                params_[size_t(paramIndex_++)] = value;
            value = 0;
        } else if (b >= 0x40 && b <= 0x7E) {
            if (paramIndex_ < MaxParams)
                params_[size_t(paramIndex_)] = value;
            step = Step();
            step.event = Event::CSI;
            step.byte = b;
            return i + 1;
        } else {
            // Markers, sub-parameters, intermediates and controls: the byte
            // path sorts them out.
            return 0;
        }
    }
    return 0;
}
