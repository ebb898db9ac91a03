'use strict';
// npm's install step. Where the package's prebuilt addon loads on this machine, it is used as it
// is: nothing is compiled and nothing downloaded. Elsewhere (another platform, a C library older
// than the prebuild's) the addon is built from source by build.js, which needs a C++ compiler
// and an installed libnimbrel. `npm install --build-from-source` (or `npm rebuild nimbrel
// --build-from-source`) builds from source in any case.

const { PREBUILD } = require('../native');

function prebuildLoads() {
  try {
    require(PREBUILD);
    return true;
  } catch (error) {
    if (error.code !== 'MODULE_NOT_FOUND') {
      console.error(`nimbrel: the prebuilt addon does not load here (${error.message.split('\n')[0]})`);
    }
    return false;
  }
}

const fromSource = ['true', 'nimbrel'].includes(process.env.npm_config_build_from_source);
if (!fromSource && prebuildLoads()) {
  console.log(`nimbrel: using the prebuilt addon for ${process.platform}-${process.arch}`);
} else {
  require('./build.js');
}
