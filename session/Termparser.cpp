#include "session/Termparser.h"

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr uint32_t ParamLimit = 0xFFFFFFFFu;

int HexValue(uint8_t b)
{
    if (b >= '0' && b <= '9')
        return b - '0';
    if (b >= 'a' && b <= 'f')
        return b - 'a' + 10;
    if (b >= 'A' && b <= 'F')
        return b - 'A' + 10;
    return -1;
}


#if defined(__SSE2__)
// Decodes the whole characters among the 16 bytes at data (18 may be read)
// into out, with the same stops as the byte-at-a-time decoder: a control,
// a lead it does not take, a broken sequence, an over-long form, a
// surrogate or a combining accent ends the block before it. Every byte's
// class and every place's character (as if a character started there) come
// from vector compares, so no step waits for the length of the character
// before it. Returns the bytes taken (0 when the block opens with a stop
// or a broken sequence: the byte path decides then); n gets the characters.
size_t DecodeBlock(const uint8_t *data, char16_t *out, size_t &n)
{
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 1));
    const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 2));
    auto bits = [](__m128i v) { return unsigned(_mm_movemask_epi8(v)); };
    auto masked = [&b0](int mask, int value) {
        return _mm_cmpeq_epi8(_mm_and_si128(b0, _mm_set1_epi8(char(mask))), _mm_set1_epi8(char(value)));
    };
    // As signed bytes, 0x80 and above are below 0x20 as well.
    const unsigned ascii = ~bits(_mm_cmplt_epi8(b0, _mm_set1_epi8(0x20))) & 0xFFFFu;
    const unsigned continuation = bits(masked(0xC0, 0x80));
    const unsigned lead2 = bits(masked(0xE0, 0xC0)) & ~bits(masked(0xFE, 0xC0)); // C2 to DF
    const unsigned lead3 = bits(masked(0xF0, 0xE0));
    const unsigned end = unsigned(std::countr_zero(~(ascii | continuation | lead2 | lead3) | 0x10000u));
    const unsigned inside = (1u << end) - 1;
    if ((continuation & inside) != ((lead2 << 1 | lead3 << 1 | lead3 << 2) & inside))
        return 0;
    const unsigned starts = (ascii | lead2 | lead3) & inside;
    // A character the end cuts off waits for the next block.
    const unsigned cut = (lead2 & ~(inside >> 1)) | (lead3 & ~(inside >> 2));

    // 16-bit lanes: each place's character in the one-, two- and three-byte
    // form, the form picked by its first byte.
    const __m128i zero = _mm_setzero_si128();
    __m128i codes[2];
    unsigned bad = 0;
    for (int half = 0; half < 2; ++half) {
        auto widen = [&](__m128i v) { return half ? _mm_unpackhi_epi8(v, zero) : _mm_unpacklo_epi8(v, zero); };
        const __m128i w0 = widen(b0), w1 = widen(b1), w2 = widen(b2);
        const __m128i low6 = _mm_set1_epi16(0x3F);
        const __m128i mid = _mm_slli_epi16(_mm_and_si128(w1, low6), 6);
        const __m128i code2 = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(w0, _mm_set1_epi16(0x1F)), 6),
                                           _mm_and_si128(w1, low6));
        const __m128i code3 = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(w0, 12), mid), _mm_and_si128(w2, low6));
        const __m128i is2 = _mm_cmpgt_epi16(w0, _mm_set1_epi16(0xBF));
        const __m128i is3 = _mm_cmpgt_epi16(w0, _mm_set1_epi16(0xDF));
        __m128i code = _mm_or_si128(_mm_and_si128(is2, code2), _mm_andnot_si128(is2, w0));
        code = _mm_or_si128(_mm_and_si128(is3, code3), _mm_andnot_si128(is3, code));
        // Unsigned "below" by signed compares of values moved by 0x8000.
        const __m128i sign = _mm_set1_epi16(short(0x8000));
        auto below = [&sign](__m128i v, int limit) {
            return _mm_cmplt_epi16(_mm_xor_si128(v, sign), _mm_set1_epi16(short(limit ^ 0x8000)));
        };
        const __m128i overlong = _mm_and_si128(is3, below(code, 0x800));
        const __m128i surrogate = below(_mm_sub_epi16(code, _mm_set1_epi16(short(0xD800))), 0x800);
        const __m128i accent = below(_mm_sub_epi16(code, _mm_set1_epi16(0x300)), 0x10);
        const __m128i no = _mm_or_si128(overlong, _mm_or_si128(surrogate, accent));
        bad |= bits(_mm_packs_epi16(no, no)) >> 8 << (8 * half);
        codes[half] = code;
    }
    const unsigned stop = unsigned(std::countr_zero(((cut | bad) & starts) | (1u << end)));
    alignas(16) char16_t placed[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(placed), codes[0]);
    _mm_store_si128(reinterpret_cast<__m128i *>(placed + 8), codes[1]);
    // Every place is stored and only a character's first place moves the
    // output on: a fixed count of steps, where a loop over the characters
    // would end at a different count, mispredicted, nearly every block.
    const unsigned take = starts & ((1u << stop) - 1);
    size_t k = 0;
    for (unsigned j = 0; j < 16; ++j) {
        out[k] = placed[j];
        k += take >> j & 1;
    }
    n = k;
    return stop;
}
#endif

} // namespace

void TermParser::Reset()
{
    state_ = State::Ground;
    utf8Need_ = 0;
}

TermParser::Step TermParser::Feed(uint8_t b)
{
    Step step;
    // A sequence cut short by anything but a continuation byte is broken.
    if (utf8Need_ && b < 0x80) {
        utf8Need_ = 0;
        step.invalid = 1;
    }
    if (state_ == State::OSCTitle) {
        TitleByte(b);
        return step;
    }
    if (b < 0x20) {
        if (b == 0x1B) {
            state_ = State::Escape;
            return step;
        }
        // CAN and SUB cancel a sequence; on their own they are shown.
        if ((b == 0x18 || b == 0x1A) && state_ != State::Ground) {
            state_ = State::Ground;
            return step;
        }
        // Inside a control string the other controls are its content, as
        // on DEC terminals and xterm: a DCS, PM or APC string has no use for
        // them here, and an operating system command ignores them, BEL
        // ending it. Carried out, they would move the cursor in the middle
        // of a sixel image or a hyperlink's address.
        switch (state_) {
        case State::OSCStart:
        case State::OSCColour:
        case State::OSCPalette:
        case State::CommandString:
            if (b == 0x07)
                state_ = State::Ground;
            return step;
        case State::ControlString: return step;
        default: break;
        }
        step.event = Event::Control;
        step.byte = b;
        return step;
    }

    switch (state_) {
    case State::Ground: return Utf8Byte(b, step.invalid);
    case State::Escape: EscapeByte(b, step); break;
    case State::CSI: CSIByte(b, step); break;
    case State::EscapeIntermediate:
        // The final byte ends it; DEL is nothing inside a sequence.
        if (b >= 0x30 && b != 0x7F)
            state_ = State::Ground;
        break;
    case State::CommandString:
    case State::ControlString: break;
    case State::OSCStart: OSCStartByte(b, step); break;
    case State::OSCColour:
    case State::OSCPalette: {
        const uint8_t invalid = step.invalid;
        step = OSCByte(b);
        step.invalid = invalid;
        break;
    }
    case State::G0:
    case State::G1:
    case State::G2:
        step.event = Event::Designate;
        step.code = state_ == State::G0 ? 0 : state_ == State::G1 ? 1 : 2;
        step.byte = b;
        state_ = State::Ground;
        break;
    case State::LineSize:
        state_ = State::Ground;
        step.event = Event::LineSize;
        step.byte = b;
        break;
    case State::VT52Address:
        if (vt52Row_ < 0) {
            vt52Row_ = b - 32;
        } else {
            state_ = State::Ground;
            step.event = Event::VT52Address;
            step.code = uint32_t(vt52Row_);
            step.byte = uint8_t(b - 32);
        }
        break;
    case State::OSCTitle: break;
    }
    return step;
}

void TermParser::TitleByte(uint8_t b)
{
    if (b == ';' && title_.isEmpty())
        return;
    if (b == 7 || b == 233 || b == 0x18 || b == 0x1A) {
        state_ = State::Ground;
        return;
    }
    // ESC ends the text and starts an escape sequence: ESC \ is the
    // string terminator, and nothing of it is shown.
    if (b == 27) {
        state_ = State::Escape;
        return;
    }
    // The title changes nothing here; keep a bounded copy only.
    if (title_.size() < 256)
        title_.append(char(b));
}

void TermParser::EscapeByte(uint8_t b, Step &step)
{
    state_ = State::Ground;
    switch (b) {
    case '#': state_ = State::LineSize; break;
    case '(': state_ = State::G0; break;
    case ')': state_ = State::G1; break;
    case '*': state_ = State::G2; break;
    case 'Y':
        vt52Row_ = -1;
        state_ = State::VT52Address;
        break;
    case '[':
        params_ = {};
        paramIndex_ = 0;
        privateFlag_ = false;
        csiFresh_ = true;
        csiIntermediate_ = false;
        csiIntermediateByte_ = 0;
        csiIgnore_ = false;
        state_ = State::CSI;
        break;
    case ']': state_ = State::OSCStart; break;
    case 'P':
    case '^':
    case '_': state_ = State::ControlString; break;
    default:
        // Other intermediates (ESC SP F, ESC % G, ESC + B, ...) open
        // sequences this terminal does not carry out, taken to their end.
        if (b < 0x30)
            state_ = State::EscapeIntermediate;
        else
            step.event = Event::Escape;
        step.byte = b;
        break;
    }
}

void TermParser::CSIByte(uint8_t b, Step &step)
{
    if (b >= 0x30 && b <= 0x3F) {
        // Parameter bytes, which may not follow an intermediate.
        const bool fresh = csiFresh_;
        csiFresh_ = false;
        if (csiIntermediate_) {
            csiIgnore_ = true;
        } else if (b <= '9') {
            if (paramIndex_ < MaxParams) {
                uint32_t &p = params_[size_t(paramIndex_)];
                const uint64_t v = uint64_t(p) * 10 + (b - '0');
                p = v > ParamLimit ? ParamLimit : uint32_t(v);
            }
        } else if (b == ';') {
            if (paramIndex_ < MaxParams)
                ++paramIndex_;
        } else if (b == '?' && fresh) {
            privateFlag_ = true;
        } else {
            // Sub-parameters (":"), the markers "<", "=", ">" and a "?"
            // after the first place: forms without meaning here.
            csiIgnore_ = true;
        }
    } else if (b < 0x30) {
        csiIntermediateByte_ = csiIntermediate_ ? 0 : b;
        csiIntermediate_ = true;
    } else if (b < 0x7F) {
        state_ = State::Ground;
        if (!csiIgnore_ && !csiIntermediate_) {
            step.event = Event::CSI;
            step.byte = b;
        } else if (!csiIgnore_ && !privateFlag_ && csiIntermediateByte_ == '!' && b == 'p') {
            step.event = Event::SoftReset;
        }
    } else if (b > 0x7F) {
        // No byte of a control sequence: it ends it without effect. DEL is
        // nothing inside a sequence.
        state_ = State::Ground;
    }
}

void TermParser::OSCStartByte(uint8_t b, Step &step)
{
    state_ = State::Ground;
    if (b == '0' || b == '1' || b == '2') {
        title_.clear();
        state_ = State::OSCTitle;
    } else if (b == '4') {
        oscIndex_ = 0;
        oscPhase_ = 0;
        oscDigits_ = 0;
        oscComponent_ = 0;
        oscRGB_ = {};
        state_ = State::OSCColour;
    } else if (b == 'P') {
        linuxPaletteCount_ = 0;
        state_ = State::OSCPalette;
    } else if (b == 'R') {
        step.event = Event::ResetPalette;
    } else {
        // Commands this terminal does not carry out (the working folder,
        // colour queries, hyperlinks, ...) are taken to their terminator.
        state_ = State::CommandString;
    }
}

TermParser::Step TermParser::Utf8Byte(uint8_t b, uint8_t invalid)
{
    Step step;
    step.invalid = invalid;
    if (!utf8_ || b < 0x80) {
        step.event = Event::Print;
        step.code = b;
        return step;
    }
    if (b < 0xC0) {
        if (!utf8Need_) {
            // A continuation byte with no character begun is shown as the
            // Latin-1 character of its value: hosts in an 8-bit locale send
            // such bytes as text, and they break no sequence.
            step.event = Event::Print;
            step.code = b;
            return step;
        }
        utf8Code_ = utf8Code_ << 6 | (b & 0x3F);
        if (--utf8Need_ == 0) {
            const uint32_t code = utf8Code_;
            if (code < utf8Min_ || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
                ++step.invalid; // over-long forms and surrogates are no characters
            } else {
                step.event = Event::Print;
                step.code = code;
            }
        }
        return step;
    }
    if (utf8Need_) {
        utf8Need_ = 0;
        ++step.invalid;
    }
    if (b <= 0xC1 || b >= 0xF5) {
        ++step.invalid;
    } else if (b < 0xE0) {
        utf8Need_ = 1;
        utf8Code_ = b & 0x1F;
        utf8Min_ = 0x80;
    } else if (b < 0xF0) {
        utf8Need_ = 2;
        utf8Code_ = b & 0x0F;
        utf8Min_ = 0x800;
    } else {
        utf8Need_ = 3;
        utf8Code_ = b & 0x07;
        utf8Min_ = 0x10000;
    }
    return step;
}

size_t TermParser::DecodeRun(const uint8_t *data, size_t length, char16_t *out, size_t capacity,
                             size_t &count) const
{
    size_t i = 0;
    count = 0;
#if defined(__SSE2__)
    if (utf8_) {
        while (i + 18 <= length && count + 16 <= capacity) {
            size_t n = 0;
            const size_t used = DecodeBlock(data + i, out + count, n);
            if (!used)
                break;
            i += used;
            count += n;
        }
    }
#endif
    while (i < length && count < capacity) {
        const uint8_t b = data[i];
        if (b < 0x80 || !utf8_) {
            if (b < 0x20)
                break;
            out[count++] = b;
            ++i;
            continue;
        }
        // Two- and three-byte forms only; the rest takes the byte path.
        // Both forms go the same way, the form chosen without a branch:
        // text such as box drawing between accented letters changes form
        // from one character to the next, and a branch on it mispredicts.
        if (b < 0xC2 || b >= 0xF0)
            break;
        // Away from the end, both places the next character can start at
        // are read before this one's form is known: the next step then
        // waits for a choice between two bytes, not for a load.
        if (i + 4 <= length) {
            for (uint8_t lead = b; i + 4 <= length && count < capacity;) {
                const size_t three = lead >= 0xE0;
                const uint8_t c1 = data[i + 1];
                const uint8_t c2 = data[i + 1 + three];
                const uint8_t at2 = data[i + 2];
                const uint8_t at3 = data[i + 3];
                const uint32_t code2 = uint32_t(lead & 0x1F) << 6 | (c1 & 0x3F);
                const uint32_t code3 = uint32_t(lead & 0x0F) << 12 | uint32_t(c1 & 0x3F) << 6 | (c2 & 0x3F);
                const uint32_t code = three ? code3 : code2;
                if ((((c1 ^ 0x80) | (c2 ^ 0x80)) & 0xC0) || code < (three ? 0x800u : 0x80u) ||
                    code - 0xD800 <= 0x7FF || code - 0x300 <= 0xF)
                    return i;
                out[count++] = char16_t(code);
                i += 2 + three;
                lead = three ? at3 : at2;
                if (lead < 0xC2 || lead >= 0xF0)
                    break;
            }
            continue;
        }
        const size_t three = b >= 0xE0;
        if (i + 1 + three >= length)
            break;
        const uint8_t c1 = data[i + 1];
        const uint8_t c2 = data[i + 1 + three]; // c1 again in the two-byte form
        const uint32_t code2 = uint32_t(b & 0x1F) << 6 | (c1 & 0x3F);
        const uint32_t code3 = uint32_t(b & 0x0F) << 12 | uint32_t(c1 & 0x3F) << 6 | (c2 & 0x3F);
        const uint32_t code = three ? code3 : code2;
        // Over-long forms and surrogates are no characters; combining
        // accents take the byte path, which joins them.
        if ((((c1 ^ 0x80) | (c2 ^ 0x80)) & 0xC0) || code < (three ? 0x800u : 0x80u) || code - 0xD800 <= 0x7FF ||
            code - 0x300 <= 0xF)
            break;
        out[count++] = char16_t(code);
        i += 2 + three;
    }
    return i;
}

TermParser::Step TermParser::OSCByte(uint8_t b)
{
    Step step;
    if (state_ == State::OSCPalette) {
        if (HexValue(b) < 0) {
            state_ = State::Ground;
            return step;
        }
        linuxPalette_[size_t(linuxPaletteCount_++)] = uint8_t(HexValue(b));
        if (linuxPaletteCount_ == 7) {
            const auto &d = linuxPalette_;
            step.event = Event::SetPalette;
            step.byte = d[0];
            step.code = uint32_t(d[1] << 4 | d[2]) | uint32_t(d[3] << 4 | d[4]) << 8 | uint32_t(d[5] << 4 | d[6]) << 16;
            state_ = State::Ground;
        }
        return step;
    }
    // xterm colour: 4;index;rgb:rr/gg/bb
    if (oscPhase_ == 0) {
        if (b >= '0' && b <= '9') {
            oscIndex_ = (oscIndex_ * 10 + (b - '0')) % 256;
            ++oscDigits_;
        } else if (b == ';') {
            if (oscDigits_) {
                oscPhase_ = 1;
                oscDigits_ = 0;
            }
        } else {
            state_ = State::Ground;
        }
        return step;
    }
    if (oscPhase_ == 1) {
        // The "rgb:" prefix; its "b" is no digit.
        if (b == 'r' || b == 'g' || b == 'b')
            return step;
        if (b == ':') {
            oscPhase_ = 2;
            return step;
        }
        if (HexValue(b) < 0) {
            state_ = State::Ground;
            return step;
        }
        oscPhase_ = 2;
    }
    if (b == '/') {
        oscComponent_ = std::min(oscComponent_ + 1, 2);
        return step;
    }
    const int v = HexValue(b);
    if (v < 0) {
        state_ = State::Ground;
        return step;
    }
    uint32_t &component = oscRGB_[size_t(oscComponent_)];
    component = (component << 4 | uint32_t(v)) & 0xFF;
    if (++oscDigits_ == 6) {
        step.event = Event::SetPalette;
        step.byte = uint8_t(oscIndex_);
        step.code = oscRGB_[0] | oscRGB_[1] << 8 | oscRGB_[2] << 16;
        state_ = State::Ground;
    }
    return step;
}
