// A real OAuth 2.0 / OpenID authorization server on loopback for the tests:
// oauth2-mock-server, with every request it serves recorded as one JSON line.
// Usage: node mock_as.js NODE_MODULES_DIR LOG_FILE
// Prints the port, serves until its standard input closes.
const http = require('http');
const fs = require('fs');
const { OAuth2Server } = require(process.argv[2] + '/oauth2-mock-server');
const logFile = process.argv[3];

(async () => {
  const server = new OAuth2Server();
  await server.issuer.keys.generate('RS256');
  const handler = server.service.requestHandler;
  const front = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    res.on('finish', () => {
      fs.appendFileSync(logFile, JSON.stringify({
        method: req.method, url: req.url, body: Buffer.concat(chunks).toString('latin1'),
        status: res.statusCode, location: res.getHeader('location') || '',
      }) + '\n');
    });
    handler(req, res);
  });
  front.listen(0, '127.0.0.1', () => {
    const port = front.address().port;
    server.issuer.url = `http://127.0.0.1:${port}`;
    process.stdout.write(port + '\n');
  });
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
})().catch((e) => { console.error(e); process.exit(1); });
