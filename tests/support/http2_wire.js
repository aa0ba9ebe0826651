'use strict';
// An HTTPS server for the tests that speaks HTTP/2 by writing its frames itself, so that it can end a request
// in ways a conforming server library never does: a malformed frame, a header block no decoder reads, a
// stream reset followed at once by a close. 127.0.0.1, ephemeral port, ALPN "h2" only. It prints its port on
// the first line of its standard output, then one line per request stream, as it acts on it (so the line is
// out before the client can see what the server did):
//   stream <session> <stream> <tag> <action> <body bytes read>
// where session numbers the connections from 1 and stream is the HTTP/2 stream id.
//
//   node http2_wire.js --cert FILE --key FILE
//
// It reads one command a line on its standard input, and ends when that closes:
//   plan <tag> <action>   every stream that opens from now on is handled by <action> and reported under <tag>;
//                         answered with the line "planned <tag>". Before any plan: "- answer".
// Request header blocks are never decoded (the plan says what to do), so the answer's own block is written
// with the static table and literals only. Actions, all but the refusals run once the whole body was read:
//   answer                    200 with the request body ("answered")
//   refuse-first              the first stream of the tag is reset with REFUSED_STREAM as its headers come,
//                             before any of its body is read ("refused"); later ones are answered
//   refuse-always             every stream is refused so
//   goaway-below-first        the first stream of the tag gets, as its headers come, a GOAWAY whose last
//                             stream is below it, then the connection closes ("goaway-below"); later ones are
//                             answered
//   window-update-zero        a WINDOW_UPDATE of 0 on stream 0, a connection error
//   window-update-zero-close  the same, then the connection closes
//   bad-header-block          an answer header block that cannot be decoded (indexed field 0)
//   bad-header-block-close    the same, then the connection closes
//   reset-<code>              RST_STREAM with that error code; the connection stays open
//   reset-close-<code>        RST_STREAM with that error code, then at once the connection closes
//   goaway-at-close           a GOAWAY whose last stream is this one, then the connection closes
//   close                     the connection closes without a frame
//   tcp-reset                 the connection is reset (TCP RST)
const fs = require('fs');
const readline = require('readline');
const tls = require('tls');

const args = process.argv.slice(2);
const options = {cert: null, key: null};
for (let i = 0; i < args.length; i += 2) {
  const value = args[i + 1];
  switch (args[i]) {
    case '--cert': options.cert = value; break;
    case '--key': options.key = value; break;
    default:
      process.stderr.write(`unknown option ${args[i]}\n`);
      process.exit(2);
  }
}

const kPreface = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');
const kData = 0x0;
const kHeaders = 0x1;
const kRstStream = 0x3;
const kSettings = 0x4;
const kPing = 0x6;
const kGoaway = 0x7;
const kWindowUpdate = 0x8;
const kContinuation = 0x9;
const kEndStream = 0x1;
const kAck = 0x1;
const kEndHeaders = 0x4;
const kPadded = 0x8;
const kNoError = 0x0;
const kRefusedStream = 0x7;
const kMaxFrame = 16384;  // the client's SETTINGS_MAX_FRAME_SIZE until it says otherwise; never more is sent

let plan = {tag: '-', action: 'answer'};
let nextSession = 0;
const refusedOnce = new Set();  // tags whose first stream was refused

function frame(type, flags, streamId, payload = Buffer.alloc(0)) {
  const head = Buffer.alloc(9);
  head.writeUIntBE(payload.length, 0, 3);
  head[3] = type;
  head[4] = flags;
  head.writeUInt32BE(streamId & 0x7fffffff, 5);
  return Buffer.concat([head, payload]);
}

function u32(value) {
  const out = Buffer.alloc(4);
  out.writeUInt32BE(value >>> 0);
  return out;
}

function goaway(lastStream, code) {
  return frame(kGoaway, 0, 0, Buffer.concat([u32(lastStream), u32(code)]));
}

// ":status: 200" (static index 8), then "content-length" as a literal without indexing under its static name
// (index 28, which takes a second byte with a 4-bit prefix), its value a plain literal.
function answerBlock(length) {
  const value = Buffer.from(String(length));
  return Buffer.concat([Buffer.from([0x88, 0x0f, 28 - 15, value.length]), value]);
}

class Connection {
  constructor(socket, tcp) {
    this.socket = socket;
    this.tcp = tcp;
    this.session = ++nextSession;
    this.input = Buffer.alloc(0);
    this.prefaceRead = false;
    this.streams = new Map();
    this.continued = null;  // the stream whose header block goes on in CONTINUATION frames
    this.closed = false;
    socket.on('data', (chunk) => this.onData(chunk));
    socket.on('error', () => {});
    socket.on('close', () => { this.closed = true; });
    this.write(frame(kSettings, 0, 0));
  }

  write(bytes) {
    if (!this.closed) this.socket.write(bytes);
  }
  end(bytes) {
    if (this.closed) return;
    this.closed = true;
    this.socket.end(bytes);
  }

  onData(chunk) {
    this.input = Buffer.concat([this.input, chunk]);
    if (!this.prefaceRead) {
      if (this.input.length < kPreface.length) return;
      if (!this.input.subarray(0, kPreface.length).equals(kPreface)) return this.socket.destroy();
      this.prefaceRead = true;
      this.input = this.input.subarray(kPreface.length);
    }
    while (this.input.length >= 9 && !this.closed) {
      const length = this.input.readUIntBE(0, 3);
      if (this.input.length < 9 + length) break;
      const type = this.input[3];
      const flags = this.input[4];
      const streamId = this.input.readUInt32BE(5) & 0x7fffffff;
      const payload = this.input.subarray(9, 9 + length);
      this.input = this.input.subarray(9 + length);
      this.onFrame(type, flags, streamId, payload);
    }
  }

  onFrame(type, flags, streamId, payload) {
    switch (type) {
      case kSettings:
        if (!(flags & kAck)) this.write(frame(kSettings, kAck, 0));
        break;
      case kPing:
        if (!(flags & kAck)) this.write(frame(kPing, kAck, 0, payload));
        break;
      case kHeaders: {
        let stream = this.streams.get(streamId);
        if (!stream) {
          stream = {id: streamId, tag: plan.tag, action: plan.action, reading: false, chunks: [], body: 0};
          this.streams.set(streamId, stream);
        }
        stream.endStream = (flags & kEndStream) !== 0;
        if (flags & kEndHeaders) {
          this.onHeaders(stream);
        } else {
          this.continued = stream;
        }
        break;
      }
      case kContinuation:
        if ((flags & kEndHeaders) && this.continued) {
          const stream = this.continued;
          this.continued = null;
          this.onHeaders(stream);
        }
        break;
      case kData: {
        // Flow control gives back at once whatever came, so a body never waits on the server.
        if (payload.length > 0) this.write(frame(kWindowUpdate, 0, 0, u32(payload.length)));
        const stream = this.streams.get(streamId);
        if (!stream || !stream.reading) break;
        let data = payload;
        if (flags & kPadded) data = payload.subarray(1, payload.length - payload[0]);
        stream.chunks.push(Buffer.from(data));
        stream.body += data.length;
        if (flags & kEndStream) {
          this.onBody(stream);
        } else if (payload.length > 0) {
          this.write(frame(kWindowUpdate, 0, streamId, u32(payload.length)));
        }
        break;
      }
      case kRstStream: {
        const stream = this.streams.get(streamId);
        if (stream) stream.reading = false;
        break;
      }
      default:
        break;  // PRIORITY, WINDOW_UPDATE, GOAWAY and unknown frames change nothing here
    }
  }

  report(stream, action) {
    const fields = ['stream', this.session, stream.id, stream.tag, action, stream.body];
    process.stdout.write(fields.join(' ') + '\n');
  }

  // The first stream of a refusing tag is refused before anything of its body is read.
  onHeaders(stream) {
    const firstOnly = stream.action === 'refuse-first' || stream.action === 'goaway-below-first';
    const refusing = stream.action === 'refuse-always' || (firstOnly && !refusedOnce.has(stream.tag));
    if (refusing) {
      refusedOnce.add(stream.tag);
      if (stream.action === 'goaway-below-first') {
        this.report(stream, 'goaway-below');
        return this.end(goaway(Math.max(0, stream.id - 2), kNoError));
      }
      this.report(stream, 'refused');
      return this.write(frame(kRstStream, 0, stream.id, u32(kRefusedStream)));
    }
    if (firstOnly) stream.action = 'answer';
    stream.reading = true;
    if (stream.endStream) this.onBody(stream);
  }

  onBody(stream) {
    stream.reading = false;
    const action = stream.action;
    this.report(stream, action === 'answer' ? 'answered' : action);
    if (action === 'answer') {
      const body = Buffer.concat(stream.chunks);
      this.write(frame(kHeaders, kEndHeaders | (body.length === 0 ? kEndStream : 0), stream.id,
                       answerBlock(body.length)));
      for (let offset = 0; offset < body.length; offset += kMaxFrame) {
        const piece = body.subarray(offset, offset + kMaxFrame);
        this.write(frame(kData, offset + piece.length >= body.length ? kEndStream : 0, stream.id, piece));
      }
    } else if (action === 'window-update-zero' || action === 'window-update-zero-close') {
      const bad = frame(kWindowUpdate, 0, 0, u32(0));
      action.endsWith('-close') ? this.end(bad) : this.write(bad);
    } else if (action === 'bad-header-block' || action === 'bad-header-block-close') {
      // An indexed field of index 0, which no table holds.
      const bad = frame(kHeaders, kEndHeaders, stream.id, Buffer.from([0x80]));
      action.endsWith('-close') ? this.end(bad) : this.write(bad);
    } else if (action.startsWith('reset-close-')) {
      this.end(frame(kRstStream, 0, stream.id, u32(Number(action.slice('reset-close-'.length)))));
    } else if (action.startsWith('reset-')) {
      this.write(frame(kRstStream, 0, stream.id, u32(Number(action.slice('reset-'.length)))));
    } else if (action === 'goaway-at-close') {
      this.end(goaway(stream.id, kNoError));
    } else if (action === 'close') {
      this.end();
    } else if (action === 'tcp-reset') {
      this.closed = true;
      this.tcp.resetAndDestroy();
    } else {
      process.stderr.write(`unknown action ${action}\n`);
      this.end();
    }
  }
}

// Client port -> the TCP socket under the TLS one, until the TLS socket takes it (only TCP can be reset).
const tcpSockets = new Map();
const server = tls.createServer({cert: fs.readFileSync(options.cert), key: fs.readFileSync(options.key),
                                 ALPNProtocols: ['h2']});
server.on('connection', (socket) => {
  const port = socket.remotePort;
  tcpSockets.set(port, socket);
  socket.on('close', () => {
    if (tcpSockets.get(port) === socket) tcpSockets.delete(port);
  });
});
server.on('secureConnection', (socket) => {
  const tcp = tcpSockets.get(socket.remotePort);
  tcpSockets.delete(socket.remotePort);
  if (socket.alpnProtocol !== 'h2') return socket.destroy();
  new Connection(socket, tcp);
});
server.on('tlsClientError', () => {});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});

const commands = readline.createInterface({input: process.stdin});
commands.on('line', (line) => {
  const [command, tag, action] = line.trim().split(/\s+/);
  if (command === 'plan' && tag && action) {
    plan = {tag, action};
    process.stdout.write(`planned ${tag}\n`);
  }
});
commands.on('close', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
