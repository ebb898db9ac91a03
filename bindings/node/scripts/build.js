'use strict';
// Builds the native half from source (build/Release/nimbrel.node) against an installed
// libnimbrel with the system's C++ compiler: the fallback for a platform the package has no
// prebuilt addon for (install.js decides), and `npm rebuild nimbrel`. Node-API's headers come
// from the npm packages node-addon-api and node-api-headers (the package's devDependencies,
// installed here only when this build runs), so nothing is downloaded beyond the registry.
//
// The library is looked for in each prefix of CMAKE_PREFIX_PATH (an explicit choice), then
// through pkg-config (PKG_CONFIG_PATH). CXX names the compiler (default c++); NIMBREL_WERROR=1
// treats warnings as errors.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const libraryFile = process.platform === 'darwin' ? 'libnimbrel.dylib' : 'libnimbrel.so';

function fail(message) {
  console.error(`nimbrel: ${message}`);
  process.exit(1);
}

function fromPrefixPath() {
  for (const prefix of (process.env.CMAKE_PREFIX_PATH || '').split(path.delimiter)) {
    if (prefix === '' || !fs.existsSync(path.join(prefix, 'include', 'nimbrel', 'nimbrel.h'))) {
      continue;
    }
    for (const lib of ['lib', 'lib64', 'lib/x86_64-linux-gnu', 'lib/aarch64-linux-gnu']) {
      if (fs.existsSync(path.join(prefix, lib, libraryFile))) {
        return { includeDir: path.join(prefix, 'include'), libDir: path.join(prefix, lib) };
      }
    }
  }
  return null;
}

function fromPkgConfig() {
  try {
    const variable = (name) =>
      execFileSync('pkg-config', [`--variable=${name}`, 'nimbrel'], { encoding: 'utf8' }).trim();
    const includeDir = path.resolve(variable('includedir'));
    const libDir = path.resolve(variable('libdir'));
    return fs.existsSync(path.join(libDir, libraryFile)) ? { includeDir, libDir } : null;
  } catch {
    return null;
  }
}

const found = fromPrefixPath() || fromPkgConfig();
if (!found) {
  fail('libnimbrel not found: install it (cmake --install build --prefix <prefix>) and set ' +
       'CMAKE_PREFIX_PATH=<prefix> or PKG_CONFIG_PATH=<prefix>/lib/pkgconfig');
}

function packageDir(name) {
  return path.dirname(require.resolve(`${name}/package.json`, { paths: [root] }));
}

// An installed package has no devDependencies, and `npm install <folder>` links the folder
// without installing them: then they are installed here, in the package's folder, from the
// registry, at the versions package.json names.
function haveDependencies() {
  try {
    packageDir('node-addon-api');
    packageDir('node-api-headers');
    return true;
  } catch {
    return false;
  }
}
if (!haveDependencies()) {
  const wanted = require(path.join(root, 'package.json')).devDependencies;
  const npm = process.env.npm_execpath;
  const [command, ...first] = npm ? [process.execPath, npm] : ['npm'];
  try {
    execFileSync(command, [...first, 'install', '--no-save', '--no-package-lock', '--ignore-scripts',
      '--no-audit', '--no-fund',
      ...['node-addon-api', 'node-api-headers'].map((name) => `${name}@${wanted[name]}`)],
    { cwd: root, stdio: 'inherit' });
  } catch (error) {
    fail(`installing node-addon-api and node-api-headers failed (${error.status ?? error.message})`);
  }
  if (!haveDependencies()) fail('node-addon-api and node-api-headers are still missing');
}

const output = path.join(root, 'build', 'Release', 'nimbrel.node');
fs.mkdirSync(path.dirname(output), { recursive: true });

const args = [
  '-std=c++17', '-O2', '-g', '-fPIC', '-shared', '-fvisibility=hidden',
  '-Wall', '-Wextra', '-Wpedantic',
  ...(process.env.NIMBREL_WERROR === '1' ? ['-Werror'] : []),
  '-DNAPI_VERSION=8', '-DNAPI_CPP_EXCEPTIONS', '-DNODE_ADDON_API_DISABLE_DEPRECATED',
  '-isystem', path.join(packageDir('node-api-headers'), 'include'),
  '-isystem', packageDir('node-addon-api'),
  '-I', found.includeDir,
  path.join(root, 'src', 'addon.cpp'),
  '-o', output,
  '-L', found.libDir, '-lnimbrel', `-Wl,-rpath,${found.libDir}`,
  // Node's own symbols are found in the process that loads the addon.
  ...(process.platform === 'darwin' ? ['-undefined', 'dynamic_lookup'] : []),
];
const compiler = process.env.CXX || 'c++';
try {
  execFileSync(compiler, args, { stdio: 'inherit' });
} catch (error) {
  fail(`${compiler} failed (${error.status ?? error.message})`);
}
console.log(`nimbrel: built against ${found.libDir}`);
