// SPDX-License-Identifier: GPL-2.0
//
// The lint of the HTML pages' scripts (tools/tavrik/report/*.js and
// tools/tavrik/compare/*.js), run as
// the web test web.lint: ESLint's recommended rules and a few that catch
// what a page's script gets wrong, for a classic script that sees the
// browser through `window` and `document` alone (a stray use of another
// of the browser's globals, `name` or `event`, is an error).
import js from '@eslint/js';

// Text from the trace must reach the page through textContent or a
// canvas, never as markup.
const markup = ['innerHTML', 'outerHTML', 'insertAdjacentHTML', 'write', 'writeln'].map((property) => ({
	property, message: 'text reaches the page through textContent or a canvas, never as markup',
}));

export default [
	{
		files: ['tools/tavrik/report/**/*.js', 'tools/tavrik/compare/**/*.js'],
		languageOptions: {
			ecmaVersion: 2022,
			sourceType: 'script',
			globals: { window: 'readonly', document: 'readonly' },
		},
		rules: {
			...js.configs.recommended.rules,
			'eqeqeq': 'error',
			'no-implicit-globals': 'error',
			'no-use-before-define': ['error', { functions: false }],
			'no-shadow': 'error',
			'no-restricted-properties': ['error', ...markup],
			'no-eval': 'error',
			'no-implied-eval': 'error',
			'no-new-func': 'error',
		},
	},
];
