'use strict';
// An HTTPS server for the tests that speaks HTTP/2 (and HTTP/1.1 to a client that offers nothing else), on
// 127.0.0.1 with an ephemeral port. It prints its port on the first line of its standard output, then one line
// per request it saw, as it decides what to do with it:
//   stream <session> <stream> <protocol> <method> <path> <action> <body bytes read>
// where session numbers the connections from 1, stream is the HTTP/2 stream id (0 for HTTP/1.1) and protocol
// is "2.0" or "1.1". It ends when its standard input closes, so that it never outlives the test that started it.
//
//   node http2_front.js --cert FILE --key FILE [--upstream PORT] [--refuse-first PATH]...
//
// It reads one command a line on its standard input:
//   drop-connections <n> <quiet ms>
//                       once no stream has been open for <quiet ms>, resets every connection it holds (TCP
//                       RST), as a server dropping its idle connections does; prints "connections-dropped <n>"
//                       once they are
//
// Streams are handled by their path (query left out):
//   /refuse-first/...   the first stream with this path is reset with REFUSED_STREAM before anything of it is
//                       read ("refused"); later ones are handled as any other path
//   anything else       with --upstream: passed on to http://127.0.0.1:PORT over HTTP/1.1 and its answer passed
//                       back ("proxied"); without: answered 200 with the request body ("answered")
// --refuse-first PATH (repeatable) refuses the first stream whose path is PATH as /refuse-first does, in front
// of the upstream.
const fs = require('fs');
const http = require('http');
const http2 = require('http2');
const readline = require('readline');

const args = process.argv.slice(2);
const options = {cert: null, key: null, upstream: 0, refuseFirst: new Set()};
for (let i = 0; i < args.length; i += 2) {
  const value = args[i + 1];
  switch (args[i]) {
    case '--cert': options.cert = value; break;
    case '--key': options.key = value; break;
    case '--upstream': options.upstream = Number(value); break;
    case '--refuse-first': options.refuseFirst.add(value); break;
    default:
      process.stderr.write(`unknown option ${args[i]}\n`);
      process.exit(2);
  }
}

const {NGHTTP2_REFUSED_STREAM} = http2.constants;
// Connection-level headers that must not cross from one protocol to the other.
const kHopHeaders = new Set(['connection', 'keep-alive', 'proxy-connection', 'transfer-encoding', 'upgrade',
                             'host', 'http2-settings', 'te']);

let nextSession = 0;
const tcpSockets = new Set();
let openStreams = 0;
let lastStreamChange = Date.now();
const refusedOnce = new Set();

function report(req, action, bodyBytes) {
  const fields = ['stream', req.socket.wevraSession ?? 0, req.stream ? req.stream.id : 0, req.httpVersion, req.method,
                  req.url.split('?')[0], action, bodyBytes];
  process.stdout.write(fields.join(' ') + '\n');
}

function readBody(req, done) {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => done(Buffer.concat(chunks)));
}

function refuse(req) {
  report(req, 'refused', 0);
  // Before any DATA of the stream is read: the request was not processed.
  req.stream.close(NGHTTP2_REFUSED_STREAM);
}

function proxy(req, res, body) {
  const headers = {};
  for (const [name, value] of Object.entries(req.headers)) {
    if (!name.startsWith(':') && !kHopHeaders.has(name)) headers[name] = value;
  }
  headers['content-length'] = String(body.length);
  const upstream = http.request(
      {host: '127.0.0.1', port: options.upstream, method: req.method, path: req.url, headers},
      (answer) => {
        const back = {};
        for (const [name, value] of Object.entries(answer.headers)) {
          if (!kHopHeaders.has(name)) back[name] = value;
        }
        const parts = [];
        answer.on('data', (chunk) => parts.push(chunk));
        answer.on('end', () => {
          report(req, 'proxied', body.length);
          res.writeHead(answer.statusCode, back);
          res.end(Buffer.concat(parts));
        });
      });
  upstream.on('error', () => {
    report(req, 'upstream-failed', body.length);
    res.writeHead(502);
    res.end();
  });
  upstream.end(body);
}

function handle(req, res) {
  const path = req.url.split('?')[0];
  const h2 = req.httpVersion === '2.0';
  if (h2 && (path.startsWith('/refuse-first/') || options.refuseFirst.has(path)) && !refusedOnce.has(path)) {
    refusedOnce.add(path);
    return refuse(req);
  }
  readBody(req, (body) => {
    if (options.upstream) {
      proxy(req, res, body);
    } else {
      report(req, 'answered', body.length);
      res.writeHead(200, {'content-type': 'application/octet-stream'});
      res.end(body);
    }
  });
}

const server = http2.createSecureServer(
    {cert: fs.readFileSync(options.cert), key: fs.readFileSync(options.key), allowHTTP1: true}, handle);
server.on('secureConnection', (socket) => {
  socket.wevraSession = ++nextSession;
});
server.on('stream', (stream) => {
  ++openStreams;
  lastStreamChange = Date.now();
  stream.on('close', () => {
    --openStreams;
    lastStreamChange = Date.now();
  });
});
// The TCP sockets under the connections still open: only TCP can be reset.
server.on('connection', (socket) => {
  tcpSockets.add(socket);
  socket.on('close', () => tcpSockets.delete(socket));
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});

function whenQuiet(quietMs, then) {
  const idle = Date.now() - lastStreamChange;
  if (openStreams === 0 && idle >= quietMs) return then();
  setTimeout(() => whenQuiet(quietMs, then), Math.max(10, quietMs - idle));
}

// A reset, not a GOAWAY: a client that keeps idle connections reads a GOAWAY only once it uses the
// connection again, and may write its next request on it first; a reset it sees before it writes.
function dropConnections(tag) {
  for (const socket of [...tcpSockets]) {
    if (!socket.destroyed) socket.resetAndDestroy();
  }
  process.stdout.write(`connections-dropped ${tag}\n`);
}

const commands = readline.createInterface({input: process.stdin});
commands.on('line', (line) => {
  const [command, tag, quietMs] = line.trim().split(/\s+/);
  if (command === 'drop-connections') whenQuiet(Number(quietMs) || 0, () => dropConnections(tag));
});
commands.on('close', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
