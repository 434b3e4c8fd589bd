// A real OAuth 2.0 / OpenID authorization server on loopback for the tests:
// oauth2-mock-server, with every request it serves recorded as one JSON line.
// Usage: node mock_as.js NODE_MODULES_DIR LOG_FILE [CERT KEY]
// With a certificate and its key it serves HTTPS (the issuer is then
// https://127.0.0.1:PORT). Prints the port, serves until its standard input closes.
const http = require('http');
const https = require('https');
const fs = require('fs');
const { OAuth2Server } = require(process.argv[2] + '/oauth2-mock-server');
const logFile = process.argv[3];
const tls = process.argv.length > 5 ? { cert: fs.readFileSync(process.argv[4]), key: fs.readFileSync(process.argv[5]) } : null;

(async () => {
  const server = new OAuth2Server();
  await server.issuer.keys.generate('RS256');
  const handler = server.service.requestHandler;
  const serve = (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    res.on('finish', () => {
      fs.appendFileSync(logFile, JSON.stringify({
        method: req.method, url: req.url, body: Buffer.concat(chunks).toString('latin1'),
        status: res.statusCode, location: res.getHeader('location') || '',
      }) + '\n');
    });
    handler(req, res);
  };
  const front = tls ? https.createServer(tls, serve) : http.createServer(serve);
  front.listen(0, '127.0.0.1', () => {
    const port = front.address().port;
    server.issuer.url = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;
    process.stdout.write(port + '\n');
  });
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
})().catch((e) => { console.error(e); process.exit(1); });
