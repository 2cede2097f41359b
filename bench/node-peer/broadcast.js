// The common Node.js caption broadcast, for the fan-out benchmark: a `ws` server on
// 127.0.0.1 (port 0) that sends every frame it reads from stdin (4-byte little-endian
// length, then the text) to every open socket, and the newest frame to a socket that
// opens. Prints "port N" once it listens; ends when stdin ends.
'use strict';
const { WebSocketServer, WebSocket } = require('ws');

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/ws/captions', perMessageDeflate: false });
let current = Buffer.from('{}');

wss.on('connection', (ws) => {
  ws.on('error', () => {});
  ws.send(current, { binary: false });
});
wss.on('listening', () => process.stdout.write(`port ${wss.address().port}\n`));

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
