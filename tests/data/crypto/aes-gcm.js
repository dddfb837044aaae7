// AES-GCM through Node's crypto module, with the 16-byte tag after the ciphertext.
// Usage: node aes-gcm.js encrypt|decrypt KEY_HEX IV_HEX  (data on standard input, result on
// standard output; exit code 1 when decryption fails).
'use strict';
const crypto = require('crypto');

const [mode, keyHex, ivHex] = process.argv.slice(2);
const key = Buffer.from(keyHex, 'hex');
const iv = Buffer.from(ivHex, 'hex');
const algorithm = `aes-${key.length * 8}-gcm`;
const tagLength = 16;

const chunks = [];
process.stdin.on('data', (chunk) => chunks.push(chunk));
process.stdin.on('end', () => {
    const input = Buffer.concat(chunks);
    try {
        let output;
        if (mode === 'encrypt') {
            const cipher = crypto.createCipheriv(algorithm, key, iv, { authTagLength: tagLength });
            output = Buffer.concat([cipher.update(input), cipher.final(), cipher.getAuthTag()]);
        } else if (mode === 'decrypt') {
            if (input.length < tagLength) {
                throw new Error('input shorter than the tag');
            }
            const decipher = crypto.createDecipheriv(algorithm, key, iv, { authTagLength: tagLength });
            decipher.setAuthTag(input.subarray(input.length - tagLength));
            output = Buffer.concat([decipher.update(input.subarray(0, input.length - tagLength)),
                                    decipher.final()]);
        } else {
            throw new Error(`unknown mode ${mode}`);
        }
        process.stdout.write(output);
    } catch (error) {
        process.stderr.write(`${error}\n`);
        process.exitCode = 1;
    }
});
