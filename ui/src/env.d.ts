declare const __BV_SITE_URL__: string
declare const __BV_CONTACT_EMAIL__: string
declare const __BV_SECURITY_EMAIL__: string
declare const __BV_VERSION__: string
