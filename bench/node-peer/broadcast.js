// The common Node.js server of the side-by-side benchmark: a `ws` caption broadcast on
// 127.0.0.1 (port 0) that sends every frame it reads from stdin (4-byte little-endian
// length, then the text) to every open socket, and the newest frame to a socket that
// opens; with a file path as its argument, GET /api/status answers that file's bytes
// (read once) as JSON. Prints "port N" once it listens; ends when stdin ends.
'use strict';
const fs = require('fs');
const http = require('http');
const { WebSocketServer, WebSocket } = require('ws');

const statusBody = process.argv[2] ? fs.readFileSync(process.argv[2]) : null;

const server = http.createServer((req, res) => {
  if (statusBody && req.method === 'GET' && req.url === '/api/status') {
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': statusBody.length });
    res.end(statusBody);
    return;
  }
  res.writeHead(404, { 'content-length': 0 });
  res.end();
});
const wss = new WebSocketServer({ server, path: '/ws/captions', perMessageDeflate: false });
let current = Buffer.from('{}');

wss.on('connection', (ws) => {
  ws.on('error', () => {});
  ws.send(current, { binary: false });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`port ${server.address().port}\n`));

let pending = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
  while (pending.length >= 4) {
    const size = pending.readUInt32LE(0);
    if (pending.length < 4 + size) break;
    current = pending.subarray(4, 4 + size);
    pending = pending.subarray(4 + size);
    for (const client of wss.clients) {
      if (client.readyState === WebSocket.OPEN) client.send(current, { binary: false });
    }
  }
});
process.stdin.on('end', () => process.exit(0));
