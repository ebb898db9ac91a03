'use strict';
// Loads the native half: the one built from source at install (build/Release/, there only when
// that build ran: no prebuild fitted, or it was asked for), else the prebuilt addon for this
// platform that the package ships (prebuilds/<platform>-<arch>/, with the libnimbrel it was
// linked with beside it). A file that is there but cannot be loaded (a prebuild for a newer C
// library than this machine's) gives way to the next; any other failure is the addon's own and
// is thrown as it is.

const fs = require('node:fs');
const path = require('node:path');

const PREBUILD = path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`,
  'nimbrel.napi.node');
const BUILT = path.join(__dirname, 'build', 'Release', 'nimbrel.node');

function load(candidates = [BUILT, PREBUILD]) {
  const tried = [];
  for (const file of candidates) {
    if (!fs.existsSync(file)) {
      tried.push(`${file} (not there)`);
      continue;
    }
    try {
      return require(file);
    } catch (error) {
      if (error.code !== 'ERR_DLOPEN_FAILED') throw error;
      tried.push(`${file} (${error.message.split('\n')[0]})`);
    }
  }
  throw new Error(`nimbrel: no native addon for ${process.platform}-${process.arch} loads; ` +
    `build it from source with \`npm rebuild nimbrel --build-from-source\` against an installed ` +
    `libnimbrel (see the package's README). Tried: ${tried.join('; ')}`);
}

module.exports = { PREBUILD, BUILT, load };
