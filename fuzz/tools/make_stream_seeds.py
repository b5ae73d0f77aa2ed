#!/usr/bin/env python3
"""Seeds for the targets whose inputs are streams or settings the program
reads: Termemulator, Serial, Telnet, Scpremote, Ssh2forward, Commandline,
Puttyimport, Settings, Windowlayout and Proxycreds. Each seed starts with
the header its target reads (see the target's first comment); the bodies
are what the peers and files send or hold: a shell's and full-screen
programs' terminal output (256-colour and true-colour SGR, the alternate
screen, scroll regions, character sets, titles), a Telnet server's option
negotiation and log-in, ls -laF / dir listings, FTP commands and replies,
X11 and agent requests, command-line URLs, PuTTY session files, the
settings as the program writes them.
Usage: make_stream_seeds.py <fuzz/corpus folder>"""
import json, os, struct, sys

out = sys.argv[1]


def write(target, name, data):
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


ESC = b"\x1b"
CSI = b"\x1b["

# ------------------------------------------------------------- terminal output
shell = (b"Last login: Thu Dec 17 12:00:00 2026 from 10.0.0.2\r\n"
         b"\x1b]0;user@host: ~\x07\x1b[?2004h\x1b[01;32muser@host\x1b[00m:\x1b[01;34m~\x1b[00m$ ls --color\r\n"
         b"\x1b[?2004l\r\x1b[0m\x1b[01;34mbin\x1b[0m  \x1b[01;32mrun.sh\x1b[0m  \x1b[01;36mlink\x1b[0m  "
         b"\x1b[40;31;01mbroken\x1b[0m  \x1b[30;42mshared\x1b[0m\r\n")
colours256 = b"".join(b"\x1b[38;5;%dm%d\x1b[48;5;%dm " % (i, i, 255 - i) for i in range(0, 256, 17)) + \
    b"\x1b[0m\r\n\x1b[38;5;208morange\x1b[1;38;5;33;48;5;236mbold blue on grey\x1b[22;39;49m\r\n" \
    b"\x1b[38:5:196mcolon form\x1b[0m \x1b[38;2;255;100;0mtrue\x1b[48;2;10;20;30mcolour\x1b[38:2::1:2:3mcolon\x1b[m\r\n" \
    b"\x1b[1;3;4;5;7;8;9;21;53mall\x1b[0;90;91;92;93;94;95;96;97;100;101;107mbright\x1b[0m\r\n"
vim = (b"\x1b[?1049h\x1b[22;0;0t\x1b[?1h\x1b=\x1b[H\x1b[2J\x1b[?2004h\x1b[1;24r\x1b[?12h\x1b[?12l\x1b[22;2t"
       b"\x1b[22;1t\x1b[27m\x1b[23m\x1b[29m\x1b[m\x1b[H\x1b[2J\x1b[?25l\x1b[24;1H\"x.txt\" 3L, 12B\x1b[1;1H"
       b"line one\r\n\x1b[38;5;130m  2 \x1b[m\x1b[1;38;5;214mdef\x1b[m f():\r\n\x1b[94m~                   \r\n"
       b"\x1b[m\x1b[24;63H1,1\x1b[11CAll\x1b[1;1H\x1b[?25h\x1b[?25l\x1b[24;1H\x1b[1m-- INSERT --\x1b[m\x1b[24;13H"
       b"\x1b[K\x1b[1;1H\x1b[?25h\x1b[5;10r\x1b[5;1H\x1bM\x1bM\x1b[2L\x1b[3M\x1b[4@\x1b[2P\x1b[3X\x1b[r"
       b"\x1b[?1049l\x1b[23;0;0t\r\x1b[?1l\x1b>")
less = (b"\x1b[?1049h\x1b[?1h\x1b=\rline\r\n\x1b[7mmanual page ls(1) line 1 (press h for help or q to quit)\x1b[27m"
        b"\x1b[K\r\x1b[K\x1b[H\x1b[2J\x1b[1mNAME\x1b[0m\r\n       ls - list\x1b[4mdirectory\x1b[24m\r\n"
        b"\x1b[?1l\x1b>\x1b[?1049l")
tmux = (b"\x1b[?1049h\x1b(B\x1b[m\x1b[?1l\x1b>\x1b[H\x1b[2J\x1b[?12l\x1b[?25h\x1b[?1000l\x1b[?1002l\x1b[?1006l"
        b"\x1b[?1005l\x1b[c\x1b[>c\x1b[?1004h\x1b[1;23r\x1b[H\x1b[23;1H\x1b[30m\x1b[42m[0] 0:bash*"
        b"\x1b[39m\x1b[49m\x1b(0lqqqk\x1b(B\x1b[24;1H\x1b]2;host\x1b\\\x1b[?1000h\x1b[?1006h\x1b[6n\x1b[5n"
        b"\x1b[18t\x1b[14t\x1b[>0;1m\x1b[?2004h\x1bP+q544e\x1b\\\x1b]10;?\x1b\\\x1b]11;?\x07")
charsets = (b"\x1b(0lqk\r\nx x\r\nmqj\x1b(B\x0eabc\x0f\x1b)0\x1b*A\x1b+B\x1bn\x1bo\x1b#8\x1b#3wide\r\n\x1b#4"
            b"wide\x1b#6\x1b#5\x1bc\x1b[20h\x1b[4h\x1b[?7l\x1b[?6h\x1b[?5h\x1b[?3h\x1b[3g\x1bH\x1b[0g\t\x1b[2I"
            b"\x1b[Z\x1b[1;5H\x1b7\x1b8\x1b[s\x1b[u\x1b[5A\x1b[2B\x1b[3C\x1b[4D\x1b[2E\x1b[F\x1b[10G\x1b[5d"
            b"\x1b[2J\x1b[1K\x1b[2K\x1b[0J\x1b[1J\x1b[3J\x1b[5S\x1b[2T\x1b[x\x1b[!p\x1b[?1;2c\x1b[0c\x1b[>0c"
            b"\x1b[2;1y\x1bZ\x05\x1b]4;1;rgb:ff/00/00\x07\x1b]104\x07\x1bP$qm\x1b\\")
utf8 = "caf\u00e9 \u2500\u2502\u250c \u4e2d\u6587 \U0001f600 e\u0301 \u00bd\r\n".encode() + b"\xc3(\xe2\x82\xed\xa0\x80\r\n"

streams = {"shell": shell, "colours256": colours256, "vim": vim, "less": less, "tmux": tmux,
           "charsets": charsets, "utf8": utf8}
# Termemulator: type/flags, scrollback, last row, last column; 0xFE + two
# bytes resizes or types a key.
for name, body, head in [("shell", shell, b"\x05\x03\x17\x4f"), ("colours256", colours256, b"\x05\x02\x17\x4f"),
                         ("vim", vim, b"\x04\x01\x17\x4f"), ("less", less, b"\x02\x01\x17\x4f"),
                         ("tmux", tmux, b"\x05\x02\x17\x4f"), ("charsets", charsets, b"\x02\x00\x17\x4f"),
                         ("utf8", utf8, b"\x01\x00\x17\x4f"), ("linux", colours256 + charsets, b"\x00\x02\x18\x4f")]:
    write("Termemulator", "sgr-" + name if name == "colours256" else "out-" + name, head + body)
write("Termemulator", "resize-keys", b"\x05\x02\x17\x4f" + shell + b"\xfe\x33\x10" + vim + b"\xfe\x26\x00\xfe\x70\x80"
      + b"\xfe\x04\x03" + colours256)

# Serial: flags, chunk size; 0xFE starts typing, 0xFD loses the port.
write("Serial", "login", b"\x45\x10" + b"\r\nDebian GNU/Linux 12 host ttyS0\r\n\r\nhost login: " +
      b"\xfe\x00\x00" + b"Password: " + b"\r\nLast login\r\n" + shell + b"$ " + b"\xfe\x01\x61" + b"# ")
write("Serial", "router", b"\x06\x3f" + b"\r\nUser Access Verification\r\n\r\nUsername: " + colours256 +
      b"Router>" + b"\xfe\x02\x26" + vim + b"\xfd\x00\x05")
write("Serial", "boot", b"\x1a\x07" + b"U-Boot 2024.01\r\nDRAM:  512 MiB\r\nHit any key to stop autoboot:  3 " +
      b"\x08\x08\x082 \x08\x08\x081 \r\n=> " + charsets + utf8)

# ------------------------------------------------------------------ Telnet
IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
TTYPE, NAWS, ECHO, SGA, NEWENV, TSPEED, LFLOW, XDISP, STATUS, BINARY = 24, 31, 1, 3, 39, 32, 33, 35, 5, 0


def iac(*b):
    return bytes([IAC, *b])


negotiation = (iac(DO, TTYPE) + iac(DO, TSPEED) + iac(DO, XDISP) + iac(DO, NEWENV) + iac(DO, NAWS) +
               iac(DO, LFLOW) + iac(WILL, SGA) + iac(WILL, ECHO) + iac(DO, STATUS) + iac(WILL, BINARY) +
               iac(SB, TTYPE, 1) + iac(SE) + iac(SB, NEWENV, 1, 0) + b"USER" + iac(SE) + iac(SB, TSPEED, 1) +
               iac(SE) + iac(DONT, ECHO) + iac(WONT, SGA) + iac(DO, 99) + iac(WILL, 98) + iac(241) + iac(246) +
               b"data\xff\xffff")
write("Telnet", "linux-login", b"\x02\x01\x20" + negotiation + b"\r\nDebian GNU/Linux 12\r\nhost login: " +
      b"Password: " + b"\r\n" + shell + b"$ ")
write("Telnet", "bbs", b"\x80\x13\x07" + iac(WILL, ECHO) + iac(WILL, SGA) + iac(DO, TTYPE) +
      iac(SB, TTYPE, 1) + iac(SE) + b"\xfe\x00\x10" + colours256 + b"Username: " + iac(DO, NAWS) + b"\xfe\x01\x00" +
      b"Password:" + iac(SB, 200) + b"xx" + iac(SE) + b"\r\x00\r\n$ ")
write("Telnet", "router", b"\x21\x3e\x3f" + iac(WILL, ECHO) + iac(WILL, SGA) + iac(DONT, LFLOW) +
      b"\r\n\r\nUser Access Verification\r\n\r\nUsername: " + b"Password: " + b"\r\nrouter>" + charsets)

# ------------------------------------------------------------- file manager
ls = (b"/home/user\n"
      b"total 48\n"
      b"drwxr-xr-x  5 user user  4096 Jan 15 10:22 ./\n"
      b"drwxr-xr-x  3 root root  4096 Mar  2  2025 ../\n"
      b"-rw-r--r--  1 user user   220 Jan 10 09:01 .bash_logout\n"
      b"-rwxr-xr-x  1 user user 12345 Dec 31  2025 run.sh*\n"
      b"lrwxrwxrwx  1 user user     7 Jan 14 23:59 link -> run.sh*\n"
      b"drwx------  2 user user  4096 Jan 15 10:22 .ssh/\n"
      b"prw-r--r--  1 user user     0 Jan  1 00:00 fifo|\n"
      b"srwxr-xr-x  1 user user     0 Jan  1 00:00 sock=\n"
      b"crw-rw-rw-  1 root root 1,   3 Jan  1 00:00 null\n"
      b"-rw-r--r--  1 user user 9876543210 Feb 29  2024 big file with spaces.iso\n"
      b"-rw-r--r--+ 1 user user     1 Jan 15 10:22 caf\xc3\xa9.txt\n")
dir_ = (b"C:\\Users\\user\r\n"
        b" Volume in drive C has no label.\r\n Volume Serial Number is 1234-ABCD\r\n\r\n"
        b" Directory of C:\\Users\\user\r\n\r\n"
        b"01/15/2026  10:22 AM    <DIR>          .\r\n01/15/2026  10:22 AM    <DIR>          ..\r\n"
        b"12/31/2025  11:59 PM             12345 run.bat\r\n01/14/2026  01:00 PM    <DIR>          Documents\r\n"
        b"15.01.2026  10:22             9876543210 big.iso\r\n"
        b"               2 File(s)          12,345 bytes\r\n               3 Dir(s)  1,000,000 bytes free\r\n")
write("Scpremote", "ls-laF", b"\x10\x3f" + ls)
write("Scpremote", "ls-pieces", b"\x92\x04" + ls[11:])
write("Scpremote", "dir", b"\x01\x3f" + dir_)
write("Scpremote", "dir-listing", b"\x05\x09" + dir_[16:])

# ---------------------------------------------------------------- forwards
write("Ssh2forward", "ftp-port", b"\x00" + b"USER anonymous\r\nPASS x@y\r\nSYST\r\nPORT 127,0,0,1,4,1\r\n"
      b"port 10,0,0,5,200,10\r\nLIST\r\nPORT 1,2,3\r\nEPRT |1|127.0.0.1|1025|\r\nQUIT\r\n")
write("Ssh2forward", "ftp-port-split", b"\x0c" + b"PORT 192,168,1,2,19,137\r\nRETR f\r\nPort 127,0,0,1,255,255\r\n")
write("Ssh2forward", "ftp-pasv", b"\x01" + b"220 FTP server ready\r\n331 Password required\r\n230 Logged in\r\n"
      b"227 Entering Passive Mode (10,0,0,5,195,80).\r\n227 Entering passive mode (127,0,0,1,4,1)\r\n"
      b"227 =127,0,0,1,4,2\r\n150 Here comes the listing\r\n226 Done\r\n")
x11 = b"l\x00\x0b\x00\x00\x00\x12\x00\x10\x00\x00\x00MIT-MAGIC-COOKIE-1\x00\x00" + bytes(range(16)) + b"\x00" * 20
write("Ssh2forward", "x11-little", b"\x02" + x11)
write("Ssh2forward", "x11-big", b"\x0e" + b"B\x00\x00\x0b\x00\x00\x00\x12\x00\x10\x00\x00MIT-MAGIC-COOKIE-1\x00\x00" +
      bytes(16))


def agent(body):
    return struct.pack(">I", len(body)) + body


def s(b):
    return struct.pack(">I", len(b)) + b


write("Ssh2forward", "agent", b"\x03" + agent(b"\x0b") + agent(b"\x01") +
      agent(b"\x0d" + s(s(b"ssh-rsa") + s(b"\x01\x00\x01") + s(b"\x00\xc3" * 64)) + s(b"data to sign") +
            struct.pack(">I", 0)) + agent(b"\x11") + agent(b"\x1b" + s(b"extension")) + agent(b""))
write("Ssh2forward", "agent-split", b"\xff" + agent(b"\x0b") + agent(b"\x0d" + s(b"") + s(b"")))

# ------------------------------------------------------------ command line
for i, url in enumerate([b"ssh://user:pa%40ss@host.example.org:2222?xterm&utf8",
                         b"telnet://bbs.example.org?vt100&noutf8&disablesocks",
                         b"scp://root@10.0.0.1:22?file=/etc/hosts&dest=/tmp/x&loctorem",
                         b"scptransfer://u:p@h?file=a&dest=b", b"profnum://42", b"profile://Servers/web",
                         b"scpprofnum://7?xterm", b"scptransfernum://3?file=%2Ftmp%2Fa&dest=c",
                         b"user@[::1]:22?linux&nodisablesocks", b"host"]):
    write("Commandline", "url-%d" % i, b"\x00" + url)
write("Commandline", "record", b"\x01" + b"host\x00" * 40 + bytes(range(256)) * 4)

# ---------------------------------------------------------- PuTTY sessions
session = (b"HostName=web.example.org\nPortNumber=2222\nProtocol=ssh\nUserName=deploy\nSshProt=3\n"
           b"PortForwardings=L8080=intranet:80,R5900=localhost:5901,4L2121=ftp.example.org:21,D1080,"
           b"6R127.0.0.1:80=x:8\nTerminalType=xterm-256color\nTermWidth=132\nTermHeight=43\nCompression=1\n"
           b"X11Forward=1\nAgentFwd=1\nPingIntervalSecs=30\nTCPNoDelay=1\nFont=Monospace\nFontHeight=11\n"
           b"FontIsBold=0\nFontCharSet=0\nLineCodePage=UTF-8\nBackspaceIsDelete=1\nLinuxFunctionKeys=2\n"
           b"Beep=1\nBellWaveFile=\nBlinkCur=1\nLogType=0\nProxyType=0\nWinTitle=web\nAnswerback=PuTTY\n"
           b"PublicKeyFile=/home/u/.ssh/id.ppk\n")
write("Puttyimport", "session-ssh", b"\x00" + session)
write("Puttyimport", "session-telnet", b"\x00" + b"HostName=bbs\nPortNumber=23\nProtocol=telnet\nTerminalType=vt100\n"
      b"LineCodePage=ISO-8859-1:1998 (Latin-1, West Europe)\nPortNumber=-1\n")
write("Puttyimport", "session-serial", b"\x03" + b"Protocol=serial\nSerialLine=/dev/ttyUSB0\nSerialSpeed=115200\n")
write("Puttyimport", "name", b"\x01" + b"My%20Server%2Fprod%25")
write("Puttyimport", "forwards", b"\x02" + b"L8080=intranet:80,R5900=localhost:5901,L0=x:0,L70000=h:1,Lbad")

# ---------------------------------------------------------------- settings
def rec(key, name, kind, data):
    if kind == 1:
        data = struct.pack("<I", data)
    elif isinstance(data, str):
        data = data.encode("latin-1")
    key, name = key.encode(), name.encode()
    return bytes([len(key)]) + key + bytes([len(name)]) + name + bytes([kind]) + bytes([len(data)]) + data


keypairs = (rec("", "MaxID", 1, 3) +
            rec("0001", "Comment", 0, "work key") + rec("0001", "Type", 1, 1) + rec("0001", "Bits", 1, 1024) +
            rec("0001", "Path", 0, "id_rsa") + rec("0001", "PubPath", 0, "id_rsa.pub") +
            rec("0001", "ForwardHops", 1, 2) +
            rec("0002", "Comment", 0, "gone") + rec("0002", "Type", 1, 2) + rec("0002", "Path", 0, "missing") +
            rec("0003", "Comment", 0, "ssh1") + rec("0003", "Type", 1, 0) + rec("0003", "Path", 0, "junk"))
write("Settings", "keypairs", b"\x00" + keypairs)
write("Settings", "keypairs-odd", b"\x00" + rec("", "MaxID", 1, 0xFFFFFFFF) + rec("-4", "Path", 0, "id_rsa") +
      rec("0001", "Type", 1, 0xFFFFFFFF) + rec("0001", "Path", 0, "id_rsa.pub") + rec("0005", "Path", 2, "x"))
options = (rec("", "GlobalFlags", 1, 0x8001) + rec("", "ScrollbackAmount", 1, 2000) + rec("", "ProxyOption", 1, 2) +
           rec("", "SocksProxy", 0, "proxy.example.org:1080") + rec("", "LogPath", 0, "%p/logs/%h-%y%m%d-%t%n.log") +
           rec("", "BGImage", 0, "") + rec("", "SocksPort", 1, 1081) + rec("", "SocksUsername", 0, "me") +
           rec("", "SocksPassword", 0, "plain"))
write("Settings", "options", b"\x01" + options)
write("Settings", "options-protected", b"\x01" + rec("", "GlobalFlags", 1, 0) + rec("", "ScrollbackAmount", 1, 99999999)
      + rec("", "ProxyOption", 1, 7) + rec("", "SocksProxy", 0, "h:99999999999") +
      rec("", "LogPath", 0, "/tmp/%h/../%n%%%x") + rec("", "SocksUsername", 0, "") + rec("", "SocksPassword", 2, "\x01\x02"))
ciphers = ["3des-cbc", "blowfish-cbc", "aes128-cbc", "aes192-cbc", "aes256-cbc", "cast128-cbc", "twofish128-cbc",
           "twofish192-cbc", "twofish256-cbc", "serpent128-cbc", "serpent192-cbc", "serpent256-cbc", "arcfour",
           "aes256-ctr", "aes192-ctr", "aes128-ctr"]
macs = ["hmac-sha1", "hmac-md5", "hmac-ripemd160", "hmac-sha1-96", "hmac-md5-96", "hmac-sha2-256", "hmac-sha2-512"]
lists = [("SSH2Cipher", ciphers), ("SSH2Pubkey", ["ssh-rsa", "ssh-dss"]), ("SSH2MAC", macs),
         ("SSH1Cipher", ["3DES", "BF", "DES", "RC4"])]
prefs = b""
for prefix, names in lists:
    for i, n in enumerate(reversed(names)):
        prefs += rec("", "%s_%s_Enabled" % (prefix, n), 1, int(i % 3 != 1))
        prefs += rec("", "%s_%s_Position" % (prefix, n), 1, i)
write("Settings", "preferences", b"\x02" + prefs)
old = b""
for prefix, count in [("SSH2Cipher", 13), ("SSH2PubKey", 2), ("SSH2MAC", 5), ("SSH1Cipher", 4)]:
    for i in range(count):
        old += rec("", "%sPos%d" % (prefix, i), 1, count - 1 - i) + rec("", "%sEnabled%d" % (prefix, i), 1, i & 1)
write("Settings", "preferences-old", b"\x02" + old)
write("Settings", "preferences-partial", b"\x02" + rec("", "SSH2Cipher_aes128-cbc_Enabled", 1, 0) +
      rec("", "SSH2Cipher_aes128-ctr_Position", 1, 40) + rec("", "SSH2MAC_hmac-sha1_Position", 1, 0xFFFFFFF0))
other = b"\x00\x00\x00\x07ssh-rsa\x00\x00\x00\x01\x23\x00\x00\x00\x02\x00\xc5"
write("Settings", "hosts-other", b"\x03" + rec("fuzz:22", "ssh-rsa", 2, other) + rec("fuzz:22", "ssh-dss", 2, other))
write("Settings", "hosts-older-name", bytes([3 + 5 * 5]) + rec("fuzz", "ssh-rsa", 2, other) +
      rec("fuzz", "KeyLength", 1, 1024) + rec("fuzz", "KeyExponent", 1, 65537) + rec("fuzz", "Key", 2, "\x00" * 8) +
      rec("fuzz", "Note", 0, "older"))
write("Settings", "hosts-ssh1", bytes([3 + 5 * 1]) + rec("fuzz:22", "KeyLength", 1, 1024) +
      rec("fuzz:22", "KeyExponent", 1, 65537) + rec("fuzz:22", "Key", 2, "\x01" * 128))
write("Settings", "hosts-none", bytes([3 + 5 * 2]))


def store(keys):
    return json.dumps({"format": 1, "keys": [
        {"path": path, "values": [{"name": n, "type": t, "data": d} for n, t, d in values]}
        for path, values in keys]}, indent=4).encode()


product = "Software\\Velmora Works\\Corvantel"
write("Settings", "store-file", b"\x04" + store([
    (product, [("GlobalFlags", "dword", 32769), ("ScrollbackAmount", "dword", 500), ("ProxyOption", "dword", 0),
               ("SocksProxy", "string", "<unset>"), ("LogPath", "string", "%p/logs/%h%n.log")]),
    (product + "\\KeyPairs", [("MaxID", "dword", 1)]),
    (product + "\\KeyPairs\\0001", [("Path", "string", "id_rsa"), ("Type", "dword", 1), ("Bits", "dword", 1024),
                                    ("Comment", "string", "k")]),
    (product + "\\SSH", [("SSH2Cipher_aes128-ctr_Position", "dword", 0), ("SSH2Cipher_aes128-cbc_Enabled", "dword", 1)]),
    (product + "\\SSH\\fuzz:22", [("ssh-rsa", "binary", "AAAAB3NzaC1yc2EAAAABIwAAAAIAxQ==")]),
]))

# ----------------------------------------------------------- window layout
def dw(*v):
    return struct.pack("<6I", *v)


write("Windowlayout", "placed", b"\x3f" + dw(100, 300, 120, 500, 0, 0))
write("Windowlayout", "maximised-fullscreen", b"\x3f" + dw(15, 450, 15, 610, 2, 1))
write("Windowlayout", "offscreen", b"\x1f" + dw(0xFFFFF000, 0x7FFFFFFF, 0x80000000, 5, 1, 0))
write("Windowlayout", "incomplete", b"\x01" + dw(100, 0, 0, 0, 0, 0))

# ------------------------------------------------------------ credentials
def text(t):
    b = t.encode("utf-16-le")
    return struct.pack("<I", len(t)) + b


write("Proxycreds", "plain", b"\x00" + text("proxyuser") + text("s3cret \u00e9"))
write("Proxycreds", "empty", b"\x00" + text("") + text(""))
write("Proxycreds", "long-count", b"\x00" + struct.pack("<I", 4097) + b"x" * 16)
