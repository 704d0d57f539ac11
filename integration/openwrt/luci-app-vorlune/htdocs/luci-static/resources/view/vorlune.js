// SPDX-License-Identifier: MIT
'use strict';
'require view';
'require rpc';
'require ui';

// Find (for a duration or until stopped) and Stop through the ubus object
// vorlune, which rpcd runs as the program's plugin: each call's arguments
// are the API request's params and its apiVersion, and each answer is the
// API's document. The sentences are those of the program's own page.

var API_VERSION = '1.1';
var GROUP = 'luci-app-vorlune';
var BUSY = 2201;

var callVersions = rpc.declare({
	object: 'vorlune',
	method: 'getSupportedVersions'
});

var callFind = rpc.declare({
	object: 'vorlune',
	method: 'find',
	params: [ 'apiVersion', 'duration' ]
});

var callStop = rpc.declare({
	object: 'vorlune',
	method: 'stop',
	params: [ 'apiVersion' ]
});

// The login's own grants: rpcd says whether the session holds the app's
// group for reading and for writing.
var callAccess = rpc.declare({
	object: 'session',
	method: 'access',
	params: [ 'scope', 'object', 'function' ],
	expect: { access: false }
});

// The duration as typed: { seconds } (null when empty) or { problem }.
function readDuration(text) {
	var trimmed = (text || '').trim();

	if (trimmed === '')
		return { seconds: null };

	var seconds = /^[0-9]+$/.test(trimmed) ? Number(trimmed) : NaN;

	if (!(seconds >= 1 && seconds <= 3600))
		return { problem: _('“%s” is not a duration: enter a whole number of seconds from 1 to 3600, or leave the field empty to run until stopped.').format(trimmed) };

	return { seconds: seconds };
}

// A time as people say it, with no line break inside: "60 s", "1 min 30 s",
// "2 min", "1 h".
function formatSeconds(total) {
	if (total <= 60)
		return _('%d\u00a0s').format(total);

	if (total % 3600 === 0)
		return _('%d\u00a0h').format(total / 3600);

	var minutes = _('%d\u00a0min').format(Math.floor(total / 60));

	return (total % 60 === 0) ? minutes : '%s %s'.format(minutes, _('%d\u00a0s').format(total % 60));
}

function mayHave(method) {
	return (method === 'find') ? _('The find may or may not have started.') : _('The device may still be finding.');
}

return view.extend({
	load: function() {
		// Without the group's read access the view asks the device nothing.
		return Promise.all([
			L.resolveDefault(callAccess('access-group', GROUP, 'read'), false),
			L.resolveDefault(callAccess('access-group', GROUP, 'write'), false)
		]).then(function(access) {
			if (!access[0])
				return { read: false, write: false, versions: null };

			return L.resolveDefault(callVersions(), null).then(function(answer) {
				var versions = (L.isObject(answer) && L.isObject(answer.data) && Array.isArray(answer.data.apiVersions))
					? answer.data.apiVersions : null;

				return { read: true, write: access[1], versions: versions };
			});
		});
	},

	// One notification of this view at a time: the one for the latest press.
	tell: function(kind, summary, detail, raw) {
		var children = [ E('p', {}, detail) ];

		if (raw != null)
			children.push(E('details', {}, [
				E('summary', {}, _('Answer from the device')),
				E('pre', {}, raw)
			]));

		if (this.shown && this.shown.parentNode)
			this.shown.parentNode.removeChild(this.shown);

		this.shown = ui.addNotification(summary, children, kind);
		this.shown.setAttribute('role', (kind === 'danger') ? 'alert' : 'status');

		return this.shown;
	},

	// The answer of a call that rpcd carried: the API's document.
	answered: function(method, seconds, answer) {
		var raw = JSON.stringify(answer);

		if (!L.isObject(answer) || (!L.isObject(answer.error) && !L.isObject(answer.data))) {
			this.tell('danger', _('The device gave an answer to the %s that is not one of its documents.').format(method),
				'%s %s'.format(mayHave(method), _('Try again; if it keeps failing, the device\'s services need looking at.')), raw);
		}
		else if (L.isObject(answer.error) && answer.error.code === BUSY && method === 'find') {
			this.tell('warning', _('The device is already finding: someone else started a find.'),
				_('Press Stop to end it, then Find to start a new one.'), raw);
		}
		else if (L.isObject(answer.error)) {
			this.tell('danger', _('The device did not carry out the %s.').format(method),
				_('Try again. If it fails again, the device\'s answer below says why.'), raw);
		}
		else if (method === 'stop') {
			this.tell('success', _('The device has stopped finding.'), _('Press Find to start again.'), raw);
		}
		else if (seconds === null) {
			this.tell('success', _('The device is finding until you stop it.'), _('Press Stop to end it.'), raw);
		}
		else {
			this.tell('success', _('The device is finding for %s.').format(formatSeconds(seconds)),
				_('Press Stop to end it sooner.'), raw);
		}
	},

	// A call that did not reach the program or got nothing back: refused by
	// rpcd's ACL, or the plugin failed.
	failed: function(method, error) {
		var text = (error && error.message) ? error.message : String(error);

		if (/Access denied/.test(text))
			this.tell('danger', _('This login may not use the %s.').format(method),
				_('Its rpcd login lacks the access group %s. Ask the device\'s administrator for it.').format(GROUP), text);
		else
			this.tell('danger', _('The %s got no answer from the device.').format(method),
				'%s %s'.format(mayHave(method), _('Try again; if it keeps failing, the device\'s services need looking at.')), text);
	},

	send: function(method, seconds) {
		var call = (method === 'find') ? callFind(API_VERSION, seconds === null ? undefined : seconds)
		                               : callStop(API_VERSION);

		this.tell('info', (method === 'find') ? _('Asking the device to start finding…') : _('Asking the device to stop…'), '');

		return call.then(L.bind(this.answered, this, method, seconds), L.bind(this.failed, this, method));
	},

	handleFind: function(ev) {
		var duration = readDuration(this.duration.getValue());

		this.markField(duration.problem);

		if (duration.problem) {
			this.tell('danger', _('Nothing was sent: the duration is not valid.'),
				_('Correct it as the message under the field says, then press Find again.'));
			this.duration.node.querySelector('input').focus();
			return Promise.resolve();
		}

		return this.send('find', duration.seconds);
	},

	markField: function(problem) {
		this.fieldError.textContent = problem || '';
		this.fieldError.hidden = !problem;
		this.duration.node.querySelector('input').setAttribute('aria-invalid', problem ? 'true' : 'false');
	},

	handleStop: function(ev) {
		return this.send('stop', null);
	},

	render: function(state) {
		var heading = E('h2', {}, _('Find the device'));

		if (!state.read)
			return E([], [
				heading,
				E('div', { 'class': 'alert-message warning', 'id': 'vorlune-denied' }, [
					E('p', {}, _('This login may not find the device.')),
					E('p', {}, _('Its rpcd login lacks the access group %s. Ask the device\'s administrator for it.').format(GROUP))
				])
			]);

		// The field's message is the view's own line under it, as on the
		// program's page (the theme's marks of an invalid field are too
		// faint to read).
		this.duration = new ui.Textfield('', { id: 'vorlune-duration', disabled: !state.write });

		var field = this.duration.render(),
		    input = field.querySelector('input');

		input.setAttribute('inputmode', 'numeric');
		input.setAttribute('autocomplete', 'off');
		input.setAttribute('aria-describedby', 'vorlune-duration-hint vorlune-duration-error');
		input.addEventListener('input', L.bind(function(ev) {
			if (input.getAttribute('aria-invalid') === 'true' && !readDuration(input.value).problem)
				this.markField(null);
		}, this));
		input.addEventListener('keydown', L.bind(function(ev) {
			if (ev.key === 'Enter' && this.write) {
				ev.preventDefault();
				this.findButton.click();
			}
		}, this));

		this.write = state.write;
		this.fieldError = E('div', { 'class': 'cbi-value-description', 'id': 'vorlune-duration-error', 'hidden': '' });

		this.findButton = E('button', {
			'class': 'cbi-button cbi-button-action important',
			'id': 'vorlune-find',
			'disabled': state.write ? null : '',
			'click': ui.createHandlerFn(this, 'handleFind')
		}, _('Find'));

		var stopButton = E('button', {
			'class': 'cbi-button cbi-button-negative',
			'id': 'vorlune-stop',
			'disabled': state.write ? null : '',
			'click': ui.createHandlerFn(this, 'handleStop')
		}, _('Stop'));

		return E([], [
			heading,
			E('div', { 'class': 'cbi-map-descr' },
				_('Find makes the device draw attention to itself, so that you can tell where it is; Stop ends that.')),
			state.write ? E([]) : E('div', { 'class': 'alert-message warning' },
				_('This login may read the device\'s API versions, but not find or stop: its rpcd login lacks write access to the group %s.').format(GROUP)),
			E('div', { 'class': 'cbi-section' }, [
				E('div', { 'class': 'cbi-value' }, [
					E('label', { 'class': 'cbi-value-title', 'for': 'widget.vorlune-duration' }, _('Duration in seconds')),
					E('div', { 'class': 'cbi-value-field' }, [
						field,
						E('div', { 'class': 'cbi-value-description', 'id': 'vorlune-duration-hint' },
							_('A whole number from 1 to 3600, or empty to run until stopped.')),
						this.fieldError
					])
				]),
				E('div', { 'class': 'cbi-value' }, [
					E('div', { 'class': 'cbi-value-title' }, _('API versions')),
					E('div', { 'class': 'cbi-value-field', 'id': 'vorlune-versions' },
						state.versions ? state.versions.join(', ') : _('The device did not say.'))
				]),
				E('div', { 'class': 'cbi-page-actions' }, [ this.findButton, ' ', stopButton ])
			])
		]);
	},

	handleSave: null,
	handleSaveApply: null,
	handleReset: null
});
