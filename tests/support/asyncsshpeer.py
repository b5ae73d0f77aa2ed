#!/usr/bin/python3
"""An SSH-2 server built on asyncssh, for the suites that try the client
against an implementation of its own: password log-in for one user, a few
commands that move and check bulk data, and TCP forwarding to 127.0.0.1.

It binds a port of its own choosing and writes it to --port-file once it
listens. What it does is logged (asyncssh's own debug log, one line each)
to --log: "Completed key exchange" counts the exchanges of every
connection.

Commands of a session:
  source N       writes N bytes of the test pattern, then exits 0
  sink           reads to the end of input, writes "<count> <sha256>\\n"
  echo           copies input to output until the end of input
  shell          (or no command) an interactive shell of its own: each
                 line "print N" writes N bytes of printable text, "exit"
                 ends it, "idle" ends it as the command below does
  idle           ends the connection as an idle timeout does: the session
                 is closed and a DISCONNECT (protocol error, "Idle timeout
                 exceeded, come back later") follows right behind
"""

import argparse
import asyncio
import hashlib
import logging
import os
import sys

import asyncssh


# Byte i of the test pattern is bits 13-20 of i * 2654435761, so the
# pattern repeats every 2 MiB: one period is made once and cut.
PERIOD = 1 << 21
BLOCK = bytes(((i * 2654435761) >> 13) & 0xFF for i in range(PERIOD))


def pattern(offset, n):
    """Bytes offset..offset+n of the endless test pattern."""
    out = bytearray()
    while n > 0:
        at = offset % PERIOD
        piece = BLOCK[at:at + n]
        out += piece
        offset += len(piece)
        n -= len(piece)
    return bytes(out)


class Server(asyncssh.SSHServer):
    def __init__(self, user, password, deadline=0):
        self.user = user
        self.password = password
        self.deadline = deadline
        self.authenticated = False

    def connection_made(self, conn):
        # A log-in not done by the deadline ends with the server's word.
        if self.deadline:
            asyncio.get_event_loop().call_later(self.deadline, self.too_late, conn)

    def too_late(self, conn):
        if not self.authenticated:
            conn.disconnect(2, 'Log-in time is up')

    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    def validate_password(self, username, password):
        self.authenticated = username == self.user and password == self.password
        return self.authenticated

    def connection_requested(self, dest_host, dest_port, orig_host, orig_port):
        # Forwarding reaches this machine only.
        return dest_host in ('127.0.0.1', 'localhost')


async def write_pattern(process, total):
    sent = 0
    while sent < total:
        n = min(65536, total - sent)
        process.stdout.write(pattern(sent, n))
        sent += n
        await process.stdout.drain()


async def shell_lines(process):
    """Lines typed at the shell, ended by CR or LF as a terminal sends them;
    a change of the terminal's size is no input."""
    pending = b''
    while True:
        try:
            data = await process.stdin.read(4096)
        except asyncssh.TerminalSizeChanged:
            continue
        if not data:
            return
        pending += data
        while True:
            ends = [i for i in (pending.find(b'\r'), pending.find(b'\n')) if i >= 0]
            if not ends:
                break
            end = min(ends)
            line, pending = pending[:end], pending[end + 1:]
            if pending.startswith(b'\n') and line[-1:] != b'\n':
                pending = pending[1:]  # CR LF is one end of line
            yield line


def idle(process):
    """Ends the connection as an idle timeout does: the session is closed
    and the reason follows right behind."""
    process.get_extra_info('connection').disconnect(2, 'Idle timeout exceeded, come back later')


async def shell(process):
    """An interactive shell of its own: "print N" writes N bytes of
    printable text, "exit" ends it."""
    process.stdout.write(b'asyncssh$ ')
    async for line in shell_lines(process):
        words = line.split()
        if words == [b'exit']:
            return
        if words == [b'idle']:
            idle(process)
            return
        if len(words) == 2 and words[0] == b'print' and words[1].isdigit():
            total, sent = int(words[1]), 0
            while sent < total:
                n = min(65536, total - sent)
                process.stdout.write(bytes(0x21 + (i % 94) for i in range(sent, sent + n)))
                sent += n
                await process.stdout.drain()
            process.stdout.write(b'\r\ndone\r\n')
        process.stdout.write(b'asyncssh$ ')


async def handle(process):
    command = (process.command or 'shell').split()
    try:
        if command[0] == 'source':
            await write_pattern(process, int(command[1]))
            process.exit(0)
        elif command[0] == 'sink':
            digest = hashlib.sha256()
            count = 0
            while True:
                data = await process.stdin.read(1 << 20)
                if not data:
                    break
                digest.update(data)
                count += len(data)
            process.stdout.write(('%d %s\n' % (count, digest.hexdigest())).encode())
            process.exit(0)
        elif command[0] == 'idle':
            idle(process)
        elif command[0] == 'echo':
            while True:
                data = await process.stdin.read(1 << 20)
                if not data:
                    break
                process.stdout.write(data)
                await process.stdout.drain()
            process.exit(0)
        else:
            await shell(process)
            process.exit(0)
    except asyncssh.BreakReceived:
        process.exit(1)
    except (BrokenPipeError, ConnectionError, asyncssh.Error):
        pass


async def echo_connection(reader, writer):
    while True:
        data = await reader.read(1 << 20)
        if not data:
            break
        writer.write(data)
        await writer.drain()
    writer.close()


def write_port(path, port):
    # Written whole, then renamed: a reader never sees half a number.
    with open(path + '.tmp', 'w') as f:
        f.write(str(port))
    os.rename(path + '.tmp', path)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--port-file', required=True)
    parser.add_argument('--log', required=True)
    parser.add_argument('--hostkey', required=True)
    parser.add_argument('--user', required=True)
    parser.add_argument('--password', required=True)
    parser.add_argument('--rekey-bytes', default='1G')
    parser.add_argument('--window', type=int, default=2 * 1024 * 1024)
    parser.add_argument('--debug-level', type=int, default=1)
    parser.add_argument('--login-timeout', type=float, default=120,
                        help='seconds a client has to log in (then closed '
                        'without a word, as asyncssh does)')
    parser.add_argument('--login-deadline', type=float, default=0,
                        help='seconds after which a client not logged in is '
                        'sent a DISCONNECT')
    parser.add_argument('--pid-file', help='where the server writes its process id')
    parser.add_argument('--echo-port-file',
                        help='also run a TCP echo server, the target of forwards')
    args = parser.parse_args()

    handler = logging.FileHandler(args.log)
    handler.setFormatter(logging.Formatter('%(asctime)s %(name)s %(message)s'))
    root = logging.getLogger('asyncssh')
    root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    asyncssh.set_debug_level(args.debug_level)

    key = asyncssh.generate_private_key('ssh-rsa', key_size=2048)
    key.write_private_key(args.hostkey)

    server = await asyncssh.create_server(
        lambda: Server(args.user, args.password, args.login_deadline), '127.0.0.1', 0,
        server_host_keys=[key], process_factory=handle, encoding=None,
        rekey_bytes=args.rekey_bytes, window=args.window,
        line_editor=False, allow_pty=True, login_timeout=args.login_timeout)
    if args.echo_port_file:
        echo = await asyncio.start_server(echo_connection, '127.0.0.1', 0)
        write_port(args.echo_port_file, echo.sockets[0].getsockname()[1])
    if args.pid_file:
        write_port(args.pid_file, os.getpid())
    write_port(args.port_file, server.sockets[0].getsockname()[1])
    await asyncio.Event().wait()


if __name__ == '__main__':
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
