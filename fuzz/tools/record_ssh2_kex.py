#!/usr/bin/env python3
"""Records a real sshd's KEXINIT and key exchange reply as seeds for the
Ssh2packet fuzz target (mode 1: messages framed by the harness).

Usage: record_ssh2_kex.py <corpus folder>
Starts sshd on a free port of 127.0.0.1 with its own configuration and host
keys in a temporary folder, speaks the key exchange up to NEWKEYS and writes
one seed per host key type and compression setting with Curve25519 (which
the engine picks from the server's default offer), and seeds of a server
that offers only one Diffie-Hellman group. The engine must pick what this
client picked: the host key algorithm is the engine's first choice among
what the server offers."""
import os, shutil, socket, struct, subprocess, sys, tempfile, time, secrets

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives import serialization

P14 = int("FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
          "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
          "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
          "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
          "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
          "15728E5A8AACAA68FFFFFFFFFFFFFFFF", 16)


def string(b):
    return struct.pack(">I", len(b)) + b


def mpint(n):
    b = n.to_bytes((n.bit_length() + 8) // 8, "big") if n else b""
    return string(b)


def read_packet(s, buf):
    while len(buf) < 4:
        buf += s.recv(65536)
    length = struct.unpack(">I", buf[:4])[0]
    while len(buf) < 4 + length:
        buf += s.recv(65536)
    pad = buf[4]
    return buf[5:4 + length - pad], buf[4 + length:]


def send_packet(s, payload):
    pad = 8 - (5 + len(payload)) % 8
    if pad < 4:
        pad += 8
    s.sendall(struct.pack(">IB", 1 + len(payload) + pad, pad) + payload + b"\0" * pad)


def record(sshd, folder, key_type, compression, method):
    port_sock = socket.socket()
    port_sock.bind(("127.0.0.1", 0))
    port = port_sock.getsockname()[1]
    port_sock.close()
    key = os.path.join(folder, "host_" + key_type)
    if not os.path.exists(key):
        subprocess.run(["ssh-keygen", "-q", "-t", key_type, "-N", "", "-f", key], check=True)
    config = os.path.join(folder, "sshd_config")
    with open(config, "w") as f:
        f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {key}\nPidFile {folder}/pid\n"
                f"HostKeyAlgorithms +ssh-rsa,ssh-dss\n"
                f"KexAlgorithms {method if method != 'curve25519-sha256' else '+diffie-hellman-group14-sha1'}\n"
                f"MACs +hmac-sha1\nCompression {compression}\nUsePAM no\nLogLevel ERROR\n")
    server = subprocess.Popen([sshd, "-D", "-e", "-f", config])
    try:
        for _ in range(100):
            try:
                s = socket.create_connection(("127.0.0.1", port))
                break
            except OSError:
                time.sleep(0.05)
        s.sendall(b"SSH-2.0-Corvantel-$Revision:_1.80_$\r\n")
        buf = b""
        while b"\n" not in buf:
            buf += s.recv(4096)
        buf = buf[buf.index(b"\n") + 1:]
        kexinit, buf = read_packet(s, buf)
        names = [method.encode(), b"rsa-sha2-512" if key_type == "rsa" else b"ssh-dss",
                 b"aes128-ctr", b"aes128-ctr", b"hmac-sha1", b"hmac-sha1", b"none,zlib@openssh.com",
                 b"none,zlib@openssh.com", b"", b""]
        ours = b"\x14" + secrets.token_bytes(16) + b"".join(string(n) for n in names) + b"\0" + b"\0" * 4
        send_packet(s, ours)
        if method.startswith("curve25519"):
            public = X25519PrivateKey.generate().public_key().public_bytes(
                serialization.Encoding.Raw, serialization.PublicFormat.Raw)
            send_packet(s, b"\x1e" + string(public))
        else:
            x = secrets.randbelow(P14 - 4) + 2
            send_packet(s, b"\x1e" + mpint(pow(2, x, P14)))
        reply, buf = read_packet(s, buf)
        newkeys, buf = read_packet(s, buf)
        s.close()
        return kexinit, reply, newkeys
    finally:
        server.terminate()
        server.wait()


def main():
    out = sys.argv[1]
    sshd = shutil.which("sshd") or "/usr/sbin/sshd"
    runs = [(k, c, "curve25519-sha256", "") for k in ("rsa", "dsa") for c in ("no", "delayed")]
    runs += [("rsa", "no", "diffie-hellman-group14-sha1", "-dh14"),
             ("rsa", "no", "diffie-hellman-group14-sha256", "-dh14-sha256")]
    with tempfile.TemporaryDirectory() as folder:
        for key_type, compression, method, suffix in runs:
            try:
                kexinit, reply, newkeys = record(sshd, folder, key_type, compression, method)
            except Exception as e:  # a key type this sshd no longer offers
                print(key_type, compression, method, "failed:", e, file=sys.stderr)
                continue
            body = b"".join(struct.pack(">H", len(m)) + m for m in (kexinit, reply, newkeys))
            mode = 0x01 | (0x04 if compression != "no" else 0)
            seeds = {f"sshd-{key_type}-{compression}{suffix}-{choice}": mode | choice << 4 for choice in (0, 1)}
            if not suffix and compression == "no":
                # What the settings store knows of the host key before the
                # run: another key, as the last run left it, the older
                # host-only name.
                seeds[f"sshd-{key_type}-known-other"] = 0x81
                if key_type == "rsa":
                    seeds["sshd-rsa-as-left"] = 0x51
                    seeds["sshd-rsa-older-name"] = 0xd1
            for name, first in seeds.items():
                with open(os.path.join(out, name), "wb") as f:
                    f.write(bytes([first]) + body)


if __name__ == "__main__":
    main()
