// TLS stand-in for the configuration service in the purchase client's tests.
// Usage: node tls_service.js h1|h2 cert.pem key.pem  — prints "port N" once listening.
// It answers every request with {"config": <JSON text describing the request>}, except:
//   /status/NNN        answers with status NNN
//   /redirect?to=URL   answers 307 with Location URL
'use strict';
const fs = require('fs');
const http2 = require('http2');
const https = require('https');

const [mode, certFile, keyFile] = process.argv.slice(2);
const options = { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) };
let connections = 0;

function handle(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const url = new URL(req.url, 'https://service.test');
    const status = url.pathname.match(/^\/status\/(\d{3})$/);
    if (status) {
      res.writeHead(Number(status[1]), { 'content-type': 'application/json' });
      res.end('{"config":"not for you"}');
      return;
    }
    if (url.pathname === '/redirect') {
      res.writeHead(307, { location: url.searchParams.get('to') });
      res.end();
      return;
    }
    const seen = {
      httpVersion: req.httpVersion,
      method: req.method,
      path: req.url,
      headers: req.rawHeaders,
      body: Buffer.concat(chunks).toString('utf8'),
      connections,
    };
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ config: JSON.stringify(seen) }));
  });
}

const server = mode === 'h2'
  ? http2.createSecureServer(options, handle)
  : https.createServer(options, handle);
server.on('secureConnection', () => { connections += 1; });
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
