#!/usr/bin/env node
// A front before the s3rver test store, which accepts any signature: every request's Signature
// Version 4 is recomputed with the official JavaScript SDK signer from the headers the request
// says it signed, and a mismatch is answered as S3 answers it (403 SignatureDoesNotMatch).
// Everything else goes to s3rver streamed both ways, changed only where s3rver departs from S3:
// - it lacks AbortMultipartUpload and ListMultipartUploads, which clients rely on to clean up
//   multipart uploads: the front serves them from s3rver's data directory;
// - it keeps whatever part of an upload arrived before the client gave up, where S3 stores
//   nothing: upload bodies are spooled to a file (never to memory), their payload hash checked,
//   and sent on only when whole;
// - it decodes x-amz-copy-source with decodeURI, which leaves %2B, %3D, %26 ... as they are: the
//   front hands it the form decodeURI turns back into the right key;
// - it answers a range of an empty object with a 206 promising one byte it never sends, where
//   S3 answers 416 InvalidRange;
// - it ignores If-Match on reads: the front compares the object's ETag first and answers a
//   mismatch 412 PreconditionFailed, as S3 does;
// - its DeleteObjects removes the keys all at once and fails (500) when two of them race to
//   remove the folder they emptied, and it ignores Content-MD5: the front checks the MD5 as S3
//   does and removes the keys one after the other;
// - it keeps folders as directories, and a DELETE removes the folders it empties: a PUT into such
//   a folder, or another DELETE in it, fails (500) when the directory goes at that moment. S3
//   has no folders: the front sends such a request again, its body held (PUT bodies up to the
//   hash-check limit, object DELETEs).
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
// Bodies up to this size are held in memory to check their x-amz-content-sha256; larger uploads
// are checked as they are spooled, other large bodies stream unchecked.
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

function xmlUnescape(text) {
  return text.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|amp|lt|gt|quot|apos);/g, (_, e) => {
    if (e[0] === '#') {
      return String.fromCodePoint(e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10));
    }
    return { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" }[e];
  });
}

function upstreamDelete(bucket, key) {
  const target = '/' + [bucket, ...key.split('/')].map(encodeURIComponent).join('/');
  return new Promise(resolve => {
    const request = http.request(
      { host: upstreamHost, port: upstreamPort, method: 'DELETE', path: target },
      answer => {
        const chunks = [];
        answer.on('data', c => chunks.push(c));
        answer.on('end', () => resolve({ status: answer.statusCode, body: Buffer.concat(chunks).toString() }));
      },
    );
    request.on('error', err => resolve({ status: 500, body: `<Code>InternalError</Code><Message>${xmlEscape(err.message)}</Message>` }));
    request.end();
  });
}

function upstreamEtag(rawPath) {
  return new Promise(resolve => {
    const request = http.request(
      { host: upstreamHost, port: upstreamPort, method: 'HEAD', path: rawPath },
      answer => {
        answer.resume();
        resolve(answer.statusCode === 200 ? answer.headers.etag : null);
      },
    );
    request.on('error', () => resolve(null));
    request.end();
  });
}

// Answers the client itself and returns false when If-Match names another version.
async function checkIfMatch(req, res, rawPath) {
  const wanted = req.headers['if-match'];
  if (!wanted || wanted.trim() === '*') return true;
  const etag = await upstreamEtag(rawPath);
  if (etag === null) return true;
  const unquote = t => t.trim().replace(/^W\//, '').replace(/^"|"$/g, '');
  if (wanted.split(',').map(unquote).includes(unquote(etag))) return true;
  if (req.method === 'HEAD') {
    res.writeHead(412);
    res.end();
  } else {
    sendError(res, 412, 'PreconditionFailed', 'At least one of the pre-conditions you specified did not hold',
      { Condition: 'If-Match' });
  }
  return false;
}

async function deleteObjects(req, res, bucket, body) {
  const md5 = req.headers['content-md5'];
  if (!md5) {
    sendError(res, 400, 'InvalidRequest', 'Missing required header for this request: Content-MD5');
    return;
  }
  if (crypto.createHash('md5').update(body).digest('base64') !== md5) {
    sendError(res, 400, 'BadDigest', 'The Content-MD5 you specified did not match what we received.');
    return;
  }
  const text = body.toString('utf8');
  const keys = [...text.matchAll(/<Key>([\s\S]*?)<\/Key>/g)].map(m => xmlUnescape(m[1]));
  if (keys.length === 0 || keys.length > 1000) {
    sendError(res, 400, 'MalformedXML', 'The XML you provided was not well-formed or did not validate against our published schema.');
    return;
  }
  const quiet = /<Quiet>\s*true\s*<\/Quiet>/i.test(text);
  let out = '<?xml version="1.0" encoding="UTF-8"?>\n';
  out += '<DeleteResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">';
  for (const key of keys) {
    const answer = await upstreamDelete(bucket, key);
    if (answer.status < 300) {
      if (!quiet) out += `<Deleted><Key>${xmlEscape(key)}</Key></Deleted>`;
      continue;
    }
    const code = (/<Code>([^<]*)<\/Code>/.exec(answer.body) || [])[1] || 'InternalError';
    const message = (/<Message>([^<]*)<\/Message>/.exec(answer.body) || [])[1] || '';
    out += `<Error><Key>${xmlEscape(key)}</Key><Code>${code}</Code><Message>${message}</Message></Error>`;
  }
  out += '</DeleteResult>';
  res.writeHead(200, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(out) });
  res.end(out);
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

// Beside s3rver's data, so that the services' folder holds everything the front leaves.
const spoolDir = path.join(path.dirname(args.data), 'front-spool');
fs.mkdirSync(spoolDir, { recursive: true });
let spoolCounter = 0;

// Writes the request's body to a file; resolves with its path and SHA-256 once the body arrived
// whole, or with null when the client gave up first (the file is gone again then).
function spool(req) {
  const file = path.join(spoolDir, `${process.pid}-${spoolCounter++}`);
  return new Promise(resolve => {
    const out = fs.createWriteStream(file);
    const hash = crypto.createHash('sha256');
    let whole = false;
    req.on('data', chunk => hash.update(chunk));
    const drop = () => {
      out.destroy();
      fs.rm(file, { force: true }, () => resolve(null));
    };
    req.on('end', () => {
      whole = true;
    });
    req.on('error', drop);
    req.on('aborted', drop);
    out.on('error', drop);
    out.on('finish', () => (whole ? resolve({ file, sha256: hash.digest('hex') }) : drop()));
    req.pipe(out);
  });
}

function isEmptyObjectRange(answer) {
  return answer.statusCode === 206 && answer.headers['content-range'] === 'bytes 0-0/0';
}

// Times a PUT or DELETE with a held body is sent to s3rver while it fails with a vanished folder.
const kFolderRaceAttempts = 5;

// Sends the request on to s3rver; `body` is the held body, a spooled file ({file}), or null to
// stream it from `req`.
function forward(req, res, body, attempt = 1) {
  const headers = { ...req.headers };
  if (headers['x-amz-copy-source']) {
    headers['x-amz-copy-source'] = encodeURI(decodeURIComponent(headers['x-amz-copy-source']));
  }
  const upstream = http.request(
    {
      host: upstreamHost,
      port: upstreamPort,
      method: req.method,
      path: req.url,
      headers,
    },
    answer => {
      if (answer.statusCode === 500 && Buffer.isBuffer(body) && attempt < kFolderRaceAttempts &&
          (req.method === 'PUT' || req.method === 'DELETE')) {
        answer.resume();
        setTimeout(() => forward(req, res, body, attempt + 1), 10 * attempt);
        return;
      }
      if (isEmptyObjectRange(answer)) {
        answer.destroy();
        sendError(res, 416, 'InvalidRange', 'The requested range is not satisfiable',
          { ActualObjectSize: '0' });
        return;
      }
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
  if (body === null) {
    req.on('aborted', () => upstream.destroy());
    req.pipe(upstream);
  } else if (body.file) {
    const input = fs.createReadStream(body.file);
    const remove = () => fs.rm(body.file, { force: true }, () => {});
    upstream.on('close', remove);
    input.on('error', err => upstream.destroy(err));
    input.pipe(upstream);
  } else {
    upstream.end(body);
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

// Answers the client itself and returns false when a hex payload hash does not match the body
// (or the body's hash, when it is known already).
function checkPayloadHash(res, declared, body, known = null) {
  if (!/^[0-9a-f]{64}$/.test(declared)) return true;
  const actual = known || crypto.createHash('sha256').update(body).digest('hex');
  if (actual === declared) return true;
  sendError(res, 400, 'XAmzContentSHA256Mismatch',
    "The provided 'x-amz-content-sha256' header does not match what was computed.",
    { ClientComputedContentSHA256: declared, S3ComputedContentSHA256: actual });
  return false;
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
  if ((req.method === 'GET' || req.method === 'HEAD') && key !== '' &&
      !(await checkIfMatch(req, res, rawPath))) {
    return;
  }
  const declared = req.headers['x-amz-content-sha256'] || '';
  if (req.method === 'POST' && key === '' && bucket !== '' && 'delete' in query) {
    const body = await readBody(req);
    if (checkPayloadHash(res, declared, body)) await deleteObjects(req, res, bucket, body);
    return;
  }
  const length = Number(req.headers['content-length'] || 0);
  if (req.method === 'DELETE' && key !== '') {
    forward(req, res, await readBody(req));
    return;
  }
  if (/^[0-9a-f]{64}$/.test(declared) && length <= kHashCheckLimit) {
    const body = await readBody(req);
    if (checkPayloadHash(res, declared, body)) forward(req, res, body);
    return;
  }
  if (req.method === 'PUT' && length > 0) {
    const spooled = await spool(req);
    if (spooled === null) return;
    if (/^[0-9a-f]{64}$/.test(declared) && spooled.sha256 !== declared) {
      fs.rm(spooled.file, { force: true }, () => {});
      checkPayloadHash(res, declared, Buffer.alloc(0), spooled.sha256);
      return;
    }
    forward(req, res, { file: spooled.file });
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
