'use strict';
// The local service emulator for the tests: started on a free port, read through its state
// view, and clicked as a browser would.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const API_KEY = 'node-story-key';

function emulatorBinary() {
  const binary = process.env.NIMBREL_EMULATOR;
  if (!binary) throw new Error('NIMBREL_EMULATOR names the nimbrel-emulator command');
  return binary;
}

// Starts one emulator with its own database; stopped when the test `t` ends.
async function startEmulator(t) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-node-service-'));
  const child = spawn(
    emulatorBinary(),
    ['--port', '0', '--db', path.join(folder, 'service.sqlite'), '--api-key', API_KEY, '--quiet'],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  t.after(() => {
    child.kill();
    fs.rmSync(folder, { recursive: true, force: true });
  });
  // Its first line names the URL it listens on.
  const url = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      const found = /http:\/\/127\.0\.0\.1:\d+/.exec(line);
      found ? resolve(found[0]) : reject(new Error(`the emulator printed no URL: ${line}`));
    });
    child.once('exit', (code) => reject(new Error(`the emulator ended (${code})`)));
  });
  return {
    url,
    async state() {
      const answer = await fetch(`${url}/_emulator/state`);
      return answer.json();
    },
  };
}

// GETs the short link as a browser would: its page names the app link, which carries the fp.
async function click(shortUrl) {
  const page = await (await fetch(shortUrl)).text();
  const found = /id="app-link" href="([^"]+)"/.exec(page);
  if (!found) throw new Error(`no app link on the click page: ${page}`);
  return found[1].replace(/&amp;/g, '&');
}

// A service that accepts every connection and never answers: a request to it waits out the
// library's limits. Closed when the test `t` ends.
async function startSilentService(t) {
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    for (const socket of sockets) socket.destroy();
    server.close();
  });
  return { url: `http://127.0.0.1:${server.address().port}` };
}

module.exports = { API_KEY, startEmulator, startSilentService, click };
