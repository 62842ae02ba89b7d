{{! HTML repack report, English; texts from rules and mail are HTML-escaped.
    The logo is the inline image logo.png of server/images. }}
<div lang="en">
<p><img src="cid:logo@report.quild.invalid" alt="QuilD"> This message was repacked by the mail filter.</p>
{{#S_REASON_THREAT}}<p>Reason: a threat was found in it.</p>{{/S_REASON_THREAT}}
{{#S_REASON_URL}}<p>Reason: it links to a web site of a blocked category.</p>{{/S_REASON_URL}}
{{#S_REASON_SPAM}}<p>Reason: it looks like spam.</p>{{/S_REASON_SPAM}}
{{#S_REASON_CUSTOM}}<p>Reason: a filtering rule asked for it.</p>{{/S_REASON_CUSTOM}}
{{#S_CUSTOM_REPACK_STRING}}<p>{{CUSTOM_REPACK_STRING:h}}</p>{{/S_CUSTOM_REPACK_STRING}}
{{#S_REPACKED_PARTS}}<p>These attachments were moved into the attached archive quarantine.zip:</p><ul>
{{#S_REPACKED_PART}}<li>{{PART_NAME:h}}{{#S_PART_REPLACED}} (a cleaned copy stays in the message){{/S_PART_REPLACED}}</li>{{/S_REPACKED_PART}}
</ul>{{/S_REPACKED_PARTS}}
{{#S_REPACKED_WHOLE}}<p>The original message was moved into the attached archive quarantine.zip as original_message.eml.</p>{{/S_REPACKED_WHOLE}}
{{#S_PASSWORD_PROTECTED_ARCHIVE}}<p>The archive is protected by a password; ask your administrator for it.</p>{{/S_PASSWORD_PROTECTED_ARCHIVE}}
{{#S_PLAIN_ARCHIVE}}<p>The archive has no password. Open it only if you trust the sender.</p>{{/S_PLAIN_ARCHIVE}}
{{#S_QUARANTINE_ID}}<p>Quarantine id: {{QUARANTINE_ID:h}}</p>{{/S_QUARANTINE_ID}}
{{#S_CONTACTS}}<p>Contact: {{CONTACTS:h}}</p>{{/S_CONTACTS}}
</div>
