#!/usr/bin/env node
// A front before the s3rver test store, which accepts any signature: every request's Signature
// Version 4 is recomputed with the official JavaScript SDK signer from the headers the request
// says it signed, and a mismatch is answered as S3 answers it (403 SignatureDoesNotMatch).
// Everything else goes to s3rver unchanged and streamed both ways. s3rver lacks two calls that
// clients rely on to clean up multipart uploads, AbortMultipartUpload and ListMultipartUploads;
// the front serves them from s3rver's data directory.
//
//   node front.js --port P --upstream HOST:PORT --data DIR --access-key K --secret-key S
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { Sha256 } = require('@aws-crypto/sha256-js');
const { SignatureV4 } = require('@smithy/signature-v4');

function parseArgs(argv) {
  const args = {};
  for (let i = 2; i < argv.length; i += 2) {
    args[argv[i].replace(/^--/, '')] = argv[i + 1];
  }
  for (const name of ['port', 'upstream', 'data', 'access-key', 'secret-key']) {
    if (!args[name]) {
      console.error(`s3-front: --${name} is required`);
      process.exit(2);
    }
  }
  return args;
}

const args = parseArgs(process.argv);
const [upstreamHost, upstreamPort] = args.upstream.split(':');
// Bodies up to this size are held to check their x-amz-content-sha256; larger ones stream.
const kHashCheckLimit = 1 << 20;
// S3 refuses requests signed more than 15 minutes away from its clock.
const kMaxSkewMs = 15 * 60 * 1000;
// Where s3rver keeps the parts of unfinished multipart uploads of a bucket.
const kUploadsDir = '._S3rver_uploads';

function xmlEscape(text) {
  return String(text).replace(/[<>&'"]/g, c => `&#${c.charCodeAt(0)};`);
}

function sendError(res, status, code, message, extra = {}) {
  let body = `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code>`;
  body += `<Message>${xmlEscape(message)}</Message>`;
  for (const [k, v] of Object.entries(extra)) body += `<${k}>${xmlEscape(v)}</${k}>`;
  body += '</Error>';
  res.writeHead(status, {
    'Content-Type': 'application/xml',
    'Content-Length': Buffer.byteLength(body),
  });
  res.end(body);
}

// "AWS4-HMAC-SHA256 Credential=AK/20150830/us-east-1/s3/aws4_request, SignedHeaders=a;b,
// Signature=hex" into its parts, or null.
function parseAuthorization(value) {
  const m = /^AWS4-HMAC-SHA256\s+(.*)$/.exec(value || '');
  if (!m) return null;
  const fields = {};
  for (const part of m[1].split(',')) {
    const eq = part.indexOf('=');
    if (eq > 0) fields[part.slice(0, eq).trim()] = part.slice(eq + 1).trim();
  }
  if (!fields.Credential || !fields.SignedHeaders || !fields.Signature) return null;
  const scope = fields.Credential.split('/');
  if (scope.length !== 5) return null;
  return {
    accessKey: scope[0],
    region: scope[2],
    service: scope[3],
    signedHeaders: fields.SignedHeaders.split(';'),
    signature: fields.Signature,
  };
}

// 20150830T123600Z into a Date, or null.
function parseAmzDate(value) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(value || '');
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

function splitTarget(url) {
  const q = url.indexOf('?');
  const rawPath = q < 0 ? url : url.slice(0, q);
  const query = {};
  if (q >= 0) {
    for (const pair of url.slice(q + 1).split('&')) {
      if (pair === '') continue;
      const eq = pair.indexOf('=');
      const key = decodeURIComponent(eq < 0 ? pair : pair.slice(0, eq));
      const value = eq < 0 ? '' : decodeURIComponent(pair.slice(eq + 1));
      if (key in query) {
        query[key] = [].concat(query[key], value);
      } else {
        query[key] = value;
      }
    }
  }
  return { rawPath, query };
}

// The signature the request should carry, recomputed from what it says it signed; the path is
// taken as sent, since S3 signs it without normalising or encoding it again.
async function expectedSignature(req, auth, date) {
  const { rawPath, query } = splitTarget(req.url);
  const headers = {};
  const unsigned = new Set();
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    const name = req.rawHeaders[i].toLowerCase();
    const value = req.rawHeaders[i + 1];
    headers[name] = name in headers ? `${headers[name]},${value}` : value;
    if (!auth.signedHeaders.includes(name)) unsigned.add(name);
  }
  const signer = new SignatureV4({
    credentials: { accessKeyId: args['access-key'], secretAccessKey: args['secret-key'] },
    region: auth.region,
    service: auth.service,
    sha256: Sha256,
    uriEscapePath: false,
    applyChecksum: false,
  });
  const signed = await signer.sign(
    { method: req.method, protocol: 'http:', hostname: headers.host, path: rawPath, query, headers },
    {
      signingDate: date,
      signingRegion: auth.region,
      signingService: auth.service,
      signableHeaders: new Set(auth.signedHeaders),
      unsignableHeaders: unsigned,
    },
  );
  return parseAuthorization(signed.headers.authorization).signature;
}

// Checks the request's signature; answers the client itself and returns false when it fails.
async function verify(req, res) {
  const auth = parseAuthorization(req.headers.authorization);
  if (!auth) {
    sendError(res, 403, 'AccessDenied', 'Access Denied');
    return false;
  }
  if (auth.accessKey !== args['access-key']) {
    sendError(res, 403, 'InvalidAccessKeyId',
      'The AWS Access Key Id you provided does not exist in our records.',
      { AWSAccessKeyId: auth.accessKey });
    return false;
  }
  const date = parseAmzDate(req.headers['x-amz-date']);
  if (!date || !auth.signedHeaders.includes('x-amz-date') || !auth.signedHeaders.includes('host')) {
    sendError(res, 403, 'AccessDenied', 'The request must sign host and x-amz-date');
    return false;
  }
  if (Math.abs(Date.now() - date.getTime()) > kMaxSkewMs) {
    sendError(res, 403, 'RequestTimeTooSkewed',
      'The difference between the request time and the current time is too large.');
    return false;
  }
  const expected = await expectedSignature(req, auth, date);
  if (expected !== auth.signature) {
    sendError(res, 403, 'SignatureDoesNotMatch',
      'The request signature we calculated does not match the signature you provided. ' +
      'Check your key and signing method.', { AWSAccessKeyId: auth.accessKey });
    return false;
  }
  return true;
}

function bucketAndKey(rawPath) {
  const parts = rawPath.split('/').slice(1);
  const bucket = decodeURIComponent(parts.shift() || '');
  return { bucket, key: decodeURIComponent(parts.join('/')) };
}

function uploadsDir(bucket) {
  return path.join(args.data, bucket, kUploadsDir);
}

function abortMultipartUpload(req, res, bucket, uploadId) {
  const dir = path.join(uploadsDir(bucket), path.basename(uploadId));
  if (!fs.existsSync(dir)) {
    sendError(res, 404, 'NoSuchUpload', 'The specified upload does not exist.', { UploadId: uploadId });
    return;
  }
  fs.rmSync(dir, { recursive: true, force: true });
  res.writeHead(204);
  res.end();
}

function listMultipartUploads(req, res, bucket) {
  if (!fs.existsSync(path.join(args.data, bucket))) {
    sendError(res, 404, 'NoSuchBucket', 'The specified bucket does not exist', { BucketName: bucket });
    return;
  }
  let body = '<?xml version="1.0" encoding="UTF-8"?>\n';
  body += '<ListMultipartUploadsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">';
  body += `<Bucket>${xmlEscape(bucket)}</Bucket><IsTruncated>false</IsTruncated>`;
  const dir = uploadsDir(bucket);
  const ids = fs.existsSync(dir) ? fs.readdirSync(dir).sort() : [];
  for (const id of ids) {
    let key = '';
    try {
      key = fs.readFileSync(path.join(dir, id, 'key'), 'utf8');
    } catch (err) {
      continue;
    }
    body += `<Upload><Key>${xmlEscape(key)}</Key><UploadId>${xmlEscape(id)}</UploadId></Upload>`;
  }
  body += '</ListMultipartUploadsResult>';
  res.writeHead(200, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

// Sends the request on to s3rver; `body` is the held body, or null to stream it from `req`.
function forward(req, res, body) {
  const upstream = http.request(
    {
      host: upstreamHost,
      port: upstreamPort,
      method: req.method,
      path: req.url,
      headers: req.headers,
    },
    answer => {
      res.writeHead(answer.statusCode, answer.rawHeaders);
      answer.pipe(res);
    },
  );
  upstream.on('error', err => {
    if (!res.headersSent) {
      sendError(res, 502, 'InternalError', `s3rver: ${err.message}`);
    } else {
      res.destroy(err);
    }
  });
  req.on('aborted', () => upstream.destroy());
  if (body !== null) {
    upstream.end(body);
  } else {
    req.pipe(upstream);
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', c => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

async function handle(req, res) {
  if (!(await verify(req, res))) {
    req.resume();
    return;
  }
  const { rawPath, query } = splitTarget(req.url);
  const { bucket, key } = bucketAndKey(rawPath);
  if (req.method === 'DELETE' && key !== '' && 'uploadId' in query) {
    abortMultipartUpload(req, res, bucket, query.uploadId);
    return;
  }
  if (req.method === 'GET' && key === '' && bucket !== '' && 'uploads' in query) {
    listMultipartUploads(req, res, bucket);
    return;
  }
  const declared = req.headers['x-amz-content-sha256'] || '';
  const length = Number(req.headers['content-length'] || 0);
  if (/^[0-9a-f]{64}$/.test(declared) && length <= kHashCheckLimit) {
    const body = await readBody(req);
    const actual = crypto.createHash('sha256').update(body).digest('hex');
    if (actual !== declared) {
      sendError(res, 400, 'XAmzContentSHA256Mismatch',
        "The provided 'x-amz-content-sha256' header does not match what was computed.",
        { ClientComputedContentSHA256: declared, S3ComputedContentSHA256: actual });
      return;
    }
    forward(req, res, body);
    return;
  }
  forward(req, res, null);
}

const server = http.createServer((req, res) => {
  handle(req, res).catch(err => {
    if (!res.headersSent) sendError(res, 500, 'InternalError', err.message);
    else res.destroy(err);
  });
});
server.keepAliveTimeout = 30000;
server.listen(Number(args.port), '127.0.0.1', () => {
  console.log(`s3-front listening on 127.0.0.1:${args.port}, upstream ${args.upstream}`);
});
