#!/usr/bin/env python3
"""Seeds for the Sshfront target: SOCKS 5 replies recorded from microsocks
(without and with user name and password), SOCKS 4 replies in the protocol's
fixed form, and server version lines: sshd's own line with the packet behind
it, as read from a real sshd, and SSH-1 lines.
Usage: record_front_seeds.py <corpus folder>"""
import os, shutil, socket, struct, subprocess, sys, tempfile, time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def connect(port):
    for _ in range(100):
        try:
            return socket.create_connection(("127.0.0.1", port))
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("no server")


def recv_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def socks5(auth):
    target = socket.socket()
    target.bind(("127.0.0.1", 0))
    target.listen(1)
    tport = target.getsockname()[1]
    port = free_port()
    args = ["microsocks", "-i", "127.0.0.1", "-p", str(port)]
    if auth:
        args += ["-u", "user", "-P", "secret"]
    proxy = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        s = connect(port)
        replies = b""
        if auth:
            s.sendall(b"\x05\x02\x00\x02")
            method = recv_exactly(s, 2)
            replies += method
            s.sendall(b"\x01\x04user\x06secret")
            replies += recv_exactly(s, 2)
        else:
            s.sendall(b"\x05\x01\x00")
            replies += recv_exactly(s, 2)
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", tport))
        replies += recv_exactly(s, 10)
        s.close()
        return replies
    finally:
        proxy.terminate()
        proxy.wait()
        target.close()


def sshd_banner():
    sshd = shutil.which("sshd") or "/usr/sbin/sshd"
    with tempfile.TemporaryDirectory() as folder:
        key = os.path.join(folder, "host_rsa")
        subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-N", "", "-f", key], check=True)
        port = free_port()
        config = os.path.join(folder, "sshd_config")
        with open(config, "w") as f:
            f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {key}\nPidFile {folder}/pid\n"
                    "HostKeyAlgorithms +ssh-rsa\nKexAlgorithms +diffie-hellman-group14-sha1\nUsePAM no\n"
                    "LogLevel ERROR\n")
        server = subprocess.Popen([sshd, "-D", "-e", "-f", config])
        try:
            s = connect(port)
            s.sendall(b"SSH-2.0-Corvantel-$Revision:_1.80_$\r\n")
            data = b""
            while data.count(b"\n") < 1 or len(data) < 600:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            s.close()
            return data
        finally:
            server.terminate()
            server.wait()


out = sys.argv[1]
seeds = {
    # mode 1: SOCKS 5 with credentials; 2: without; 0: SOCKS 4.
    "socks5-auth-microsocks": bytes([1, 7]) + socks5(True),
    "socks5-microsocks": bytes([2, 3]) + socks5(False),
    "socks4-granted": bytes([0, 5]) + b"\x00\x5a\x00\x16\x7f\x00\x00\x01",
    "socks4-refused": bytes([0, 9]) + b"\x00\x5b\x00\x00\x00\x00\x00\x00",
    "socks5-domain-bound": bytes([2, 1]) + b"\x05\x00\x05\x00\x00\x03\x09localhost\x00\x16",
    # mode 3: the version exchange; bits 2-3 the profile's SSH version.
    "version-sshd": bytes([3, 11]) + sshd_banner(),
    "version-sshd-forced-1": bytes([3 | 4 | 0x10, 2]) + b"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n",
    "version-ssh1": bytes([3, 4]) + b"SSH-1.5-1.2.22\n",
    "version-ssh199": bytes([3 | 8, 6]) + b"SSH-1.99-Cisco-1.25\r\n",
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
